// Helpers the test programs share: temporary folders, waiting with deadlines,
// capturing standard error, and counting what a process holds.
#ifndef VYR_TESTS_SUPPORT_H
#define VYR_TESTS_SUPPORT_H

#include <functional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vyrtest {

// How much a sanitizer build may stretch the part of a time bound of the
// library that is the CPU's, not the library's own waits. Pinned to two CPUs:
// releasing 64 contexts at once took at most 0.061 s (default), 0.269 s
// (ASan+UBSan, 4.4 times) and 0.203 s (TSan, 3.3 times); stopping a flooding
// engine, twenty at once, took 0.060 s (default) and 0.218 s (ASan, 3.6
// times) beyond the engine's second to obey. Bounds made of the library's own
// waits (a release within 1.5 s of one engine) take no factor: the
// sanitizers add under 0.03 s there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VYRTEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VYRTEST_SANITIZED 1
#endif
#endif
#ifdef VYRTEST_SANITIZED
constexpr double SANITIZER_SLOWDOWN = 4.5;
#else
constexpr double SANITIZER_SLOWDOWN = 1.0;
#endif

// A new empty folder under /tmp, named /tmp/vyrtest-PID-XXXXXX after the
// process that made it, removed with its contents by the destructor.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
    pid_t owner; // the process that made it, the only one that removes it
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Polls cond every millisecond until it holds or seconds have passed; returns
// whether it held.
bool WaitFor(const std::function<bool()> &cond, double seconds = 10.0);

// Whole contents of a file, or "" when it cannot be read.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &text, int mode = 0644);
// The names in a folder, without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> FolderEntries(const std::string &folder);

// Sends everything written to descriptor 2 into a buffer while it lives.
struct StderrCapture {
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // What was written so far.
    std::string Text();
    int saved_ = -1;
    int readfd_ = -1;
    std::string text_;
};

// Sends descriptor 2 to /dev/null while it lives (a child started meanwhile
// inherits that): for floods of messages that would fill any pipe.
struct QuietStderr {
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;
    int saved_ = -1;
};

// The log file this test process writes (set up before every test).
const std::string &LogPath();
std::string LogText();

// Whether process pid holds a socket listening on 127.0.0.1:port: a port
// picked free may be taken by another test's server before the child binds
// it, and a connect would then reach that one (and disturb it).
bool ListensOn(pid_t pid, int port);

// What the process holds, for leak checks.
std::set<int> OpenFds();
// Threads of this process that are not on their way out: one joined a
// moment ago no longer counts.
int ThreadCount();
// Children of this process that exist (zombies included).
std::vector<pid_t> Children();
// The state letter of a process, or of a thread when given as
// "self/task/TID": 'S' while it sleeps (in a lock, a blocked write), 'Z' for
// an unreaped zombie; 0 once it is gone.
char ProcessState(const std::string &which);

// Sets (or with null, unsets) an environment variable for the test's scope.
struct ScopedEnv {
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    std::string name_;
    std::string old_;
    bool had_ = false;
};

} // namespace vyrtest

#endif
