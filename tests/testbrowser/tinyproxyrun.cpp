// tinyproxy as a child of the browser test.
#include "tinyproxyrun.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testbrowser {

namespace {

// Runs one tinyproxy process for a test: it picks a loopback port, writes a config naming it and
// spawns the binary with its output going to a log beside that config. Start sets pid only once
// the child listens, and the destructor goes by that field to decide whether there is a process to
// end.
constexpr const char *TINYPROXY = "/usr/bin/tinyproxy";

// A port on 127.0.0.1 the system picks, released again.
int PickPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed sin_port lets the kernel choose a free port, which getsockname then reads back;
    // on failure port stays 0.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

} // namespace

bool TinyProxyRun::Installed()
{
    return access(TINYPROXY, X_OK) == 0;
}

bool TinyProxyRun::Start()
{
    // The port picked may be taken by another before tinyproxy binds it.
    for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
        port = PickPort();
        std::string conf = dir / "tinyproxy.conf", log = dir / "tinyproxy.log";
        vyrtest::WriteFile(conf, "Port " + std::to_string(port) +
                                     "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
                                     "Allow 127.0.0.1\nViaProxyName \"vyrtestproxy\"\n");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // With -d tinyproxy stays in the foreground; as a daemon it would fork away and child
        // would not be the proxy.
        std::vector<char *> argv = {const_cast<char *>(TINYPROXY), const_cast<char *>("-d"),
                                    const_cast<char *>("-c"), conf.data(), nullptr};
        pid_t child = -1;
        int err = posix_spawn(&child, TINYPROXY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0)
            break;
        bool exited = false;
        bool up = vyrtest::WaitFor([&] {
            // Reaps a child that quit early, as on a taken port, which ends the wait at once and
            // keeps the SIGKILL below from a pid that is no longer ours.
            exited = waitpid(child, nullptr, WNOHANG) == child;
            return exited || vyrtest::ListensOn(child, port);
        });
        if (up && !exited)
            pid = child;
        else if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        error = Log();
    }
    return pid > 0;
}

TinyProxyRun::~TinyProxyRun()
{
    // With pid still -1, kill would signal every process this user may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!vyrtest::WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace testbrowser
