/*
 * Starts programs for the tests with fork and exec, collects what they print and reaps them.
 * Constructing a Child opens its channels, builds its environment and starts it; WaitOutput, Drain
 * and Wait then read through ReadSome, which appends to one buffer. Wait stores the exit status,
 * and the destructor goes by that status when it decides whether a process is left to kill. When
 * the channels cannot be opened nothing is thrown: pid keeps its default of -1.
 */
#include "host_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vyrtest {

namespace {

// Seconds on the steady clock, so a change of the system time neither stretches nor cuts a
// deadline.
double Now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

XServer::XServer()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    pid = fork();
    if (pid == 0) {
        // The display number comes back on descriptor 3, the only one kept.
        dup2(p[1], 3);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten",
               "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    // If the parent kept this end open, an Xvfb that failed to start would never show as end of
    // file, and the loop below would run its full 20 seconds.
    close(p[1]);
    std::string number;
    double deadline = Now() + 20;
    while (pid > 0 && Now() < deadline) {
        pollfd fd = {p[0], POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char c;
        ssize_t n = read(p[0], &c, 1);
        // End of file before the first digit leaves number empty, and display with it; "99" and a
        // newline give ":99".
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(p[0]);
    if (!number.empty())
        display = ":" + number;
}

XServer::~XServer()
{
    if (pid <= 0)
        return;
    // An X server that does not end on SIGTERM is killed: the test's end
    // never waits on it for good.
    kill(pid, SIGTERM);
    int st;
    double deadline = Now() + 5;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        poll(nullptr, 0, 5);
    }
}

Child::Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
             bool terminal, int runas)
{
    int tochild[2], fromchild[2] = {-1, -1};
    if (pipe2(tochild, O_CLOEXEC) != 0)
        return;
    int slave = -1;
    if (terminal) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fromchild[0] = master;
        fromchild[1] = slave;
    } else if (pipe2(fromchild, O_CLOEXEC) != 0) {
        return;
    }
    std::vector<std::string> envtext;
    for (char **e = environ; *e; e++)
        envtext.push_back(*e);
    for (const std::string &e : env) {
        std::string name = e.substr(0, e.find('='));
        // The "=" is part of the prefix, so replacing HOME leaves an entry such as HOMEDIR alone.
        std::erase_if(envtext, [&](const std::string &s) { return s.rfind(name + "=", 0) == 0; });
        if (e.find('=') != std::string::npos)
            envtext.push_back(e); // a bare NAME removes it
    }
    // The pointers lead into argv and envtext, so envtext has to be complete by now: a later
    // push_back could move its strings.
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : envtext)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
        dup2(tochild[0], 0);
        dup2(fromchild[1], 1);
        if (runas >= 0) {
            dup2(fromchild[1], 2);
            // The groups go before the user id, since after setuid the process may lack the right
            // to change them.
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(runas)) != 0 ||
                setuid(static_cast<uid_t>(runas)) != 0)
                _exit(126);
        }
        // A process group of its own, so a test can send it a Ctrl-C alone.
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(tochild[0]);
    // A copy left open here would keep out from reaching end of file after the child has ended.
    close(fromchild[1]);
    in = tochild[1];
    out = fromchild[0];
}

Child::~Child()
{
    if (in >= 0)
        close(in);
    // A status of 0 or more means Wait has reaped the child, and its number may by now belong to
    // another process.
    if (pid > 0 && status < 0) {
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
    if (out >= 0)
        close(out);
}

void Child::Write(const std::string &text)
{
    if (in < 0)
        return;
    ssize_t ignored = write(in, text.data(), text.size());
    (void)ignored;
}

void Child::CloseInput()
{
    if (in >= 0)
        close(in);
    in = -1;
}

// False means the output has ended. A timeout returns true, so callers have to keep a deadline of
// their own.
bool Child::ReadSome(int timeoutms)
{
    if (out < 0)
        return false;
    pollfd fd = {out, POLLIN, 0};
    if (poll(&fd, 1, timeoutms) <= 0)
        return true;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0) {
        // End of file (a pseudo-terminal reports EIO once the child is gone).
        close(out);
        out = -1;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

bool Child::WaitOutput(const std::string &needle, double seconds)
{
    double deadline = Now() + seconds;
    while (output_.find(needle) == std::string::npos) {
        if (Now() > deadline || !ReadSome(20))
            return output_.find(needle) != std::string::npos;
    }
    return true;
}

void Child::Drain(double seconds)
{
    double deadline = Now() + seconds;
    while (Now() < deadline && ReadSome(20)) {
    }
}

int Child::Wait(double seconds)
{
    if (status >= 0)
        return status;
    double deadline = Now() + seconds;
    while (pid > 0) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // SIGKILL, number 9, gives 137.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Picks up what the child printed last. The limit matters when a process it started
            // still holds the output open.
            Drain(1);
            return status;
        }
        if (Now() > deadline)
            return -1;
        ReadSome(10); // keep the child's output from filling the pipe
    }
    return -1;
}

bool InstallEngine(const std::string &home, const std::string &engine)
{
    std::error_code ec;
    std::filesystem::create_directories(home + "/.vyr", ec);
    std::string target = home + "/.vyr/curtestgl";
    // This call sets ec anew, so a folder that could not be created shows up as a failed copy.
    std::filesystem::copy_file(engine, target, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && chmod(target.c_str(), 0700) == 0;
}

} // namespace vyrtest
