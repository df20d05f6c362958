#include "support.h"

#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace vyrtest {

namespace {

std::string logpath;

// Every test process logs to a file of its own, so tests can read what they
// caused and never touch the shared log.
struct LogEnvironment : ::testing::Environment {
    void SetUp() override
    {
        logpath = "/tmp/vyrtest-log-" + std::to_string(getpid());
        unlink(logpath.c_str());
        Con_SetLogFileForTests(logpath.c_str());
        // Programs the test starts, and a plug-in library it loads, log there too.
        setenv("VYR_TEST_LOGFILE", logpath.c_str(), 1);
    }
    void TearDown() override { unlink(logpath.c_str()); }
};

const auto *registered = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

} // namespace

TempDir::TempDir() : owner(getpid())
{
    std::string name = "/tmp/vyrtest-" + std::to_string(owner) + "-XXXXXX";
    if (mkdtemp(name.data()))
        path = name;
}

TempDir::~TempDir()
{
    // A child forked by a test that ends through exit() must not take the
    // test's folders with it.
    if (getpid() != owner || path.empty())
        return;
    // Engine files are installed read-only; give the owner write access back
    // so that removal cannot fail. A child that is still ending (an engine
    // writing its record) can add a file while the folder goes, so removal
    // is tried until the folder is gone, for a while.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::error_code ec;
        for (auto &entry : std::filesystem::recursive_directory_iterator(path, ec))
            chmod(entry.path().c_str(), 0700);
        std::filesystem::remove_all(path, ec);
        if (!std::filesystem::exists(path, ec) && !ec)
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s could not be removed\n", path.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool WaitFor(const std::function<bool()> &cond, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &path, const std::string &text, int mode)
{
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> FolderEntries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

StderrCapture::StderrCapture()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    // Big enough that the writers under test never block on it.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    saved_ = dup(2);
    dup2(p[1], 2);
    close(p[1]);
    readfd_ = p[0];
}

StderrCapture::~StderrCapture()
{
    Text();
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (readfd_ >= 0)
        close(readfd_);
}

std::string StderrCapture::Text()
{
    char buf[4096];
    ssize_t n;
    while (readfd_ >= 0 && (n = read(readfd_, buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<size_t>(n));
    return text_;
}

QuietStderr::QuietStderr() : saved_(dup(2))
{
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    close(null);
}

QuietStderr::~QuietStderr()
{
    dup2(saved_, 2);
    close(saved_);
}

const std::string &LogPath()
{
    return logpath;
}

std::string LogText()
{
    return ReadFile(logpath);
}

std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return fds;
    int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = std::atoi(e->d_name);
        if (fd != self)
            fds.insert(fd);
    }
    closedir(d);
    return fds;
}

int ThreadCount()
{
    // A joined thread's entry stays in /proc until the kernel has finished
    // its exit, which the join does not wait for; it is marked exiting
    // (PF_EXITING in the stat flags) before the join can return, so such
    // entries are left out.
    constexpr unsigned long PF_EXITING = 0x4;
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string stat = ReadFile(std::string("/proc/self/task/") + e->d_name + "/stat");
        size_t name = stat.rfind(')'); // the thread's name may hold anything
        if (name == std::string::npos)
            continue; // gone meanwhile
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
        std::istringstream fields(stat.substr(name + 1));
        std::string field;
        unsigned long flags = 0;
        for (int i = 0; i < 7 && fields >> field; i++)
            flags = std::strtoul(field.c_str(), nullptr, 10);
        if (!(flags & PF_EXITING))
            n++;
    }
    closedir(d);
    return n;
}

char ProcessState(const std::string &which)
{
    std::string stat = ReadFile("/proc/" + which + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

std::vector<pid_t> Children()
{
    std::vector<pid_t> kids;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return kids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream in(ReadFile(std::string("/proc/self/task/") + e->d_name + "/children"));
        pid_t pid;
        while (in >> pid)
            kids.push_back(pid);
    }
    closedir(d);
    return kids;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    if (const char *old = getenv(name)) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

bool ListensOn(pid_t pid, int port)
{
    char local[48];
    std::snprintf(local, sizeof local, " 0100007F:%04X 00000000:0000 0A ", port);
    std::ifstream table("/proc/net/tcp");
    std::vector<std::string> inodes;
    for (std::string line; std::getline(table, line);) {
        if (line.find(local) == std::string::npos)
            continue;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 10 && fields >> field; i++) {
        }
        inodes.push_back("socket:[" + field + "]");
    }
    if (inodes.empty())
        return false;
    std::error_code err;
    for (const auto &fd : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid) + "/fd", err)) {
        std::string target = std::filesystem::read_symlink(fd.path(), err).string();
        if (std::find(inodes.begin(), inodes.end(), target) != inodes.end())
            return true;
    }
    return false;
}

} // namespace vyrtest
