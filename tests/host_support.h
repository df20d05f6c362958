// What the host and demo engine tests share: an X server of their own (Xvfb
// on a free display) and a child program with pipes on its standard streams.
#ifndef VYR_TESTS_HOST_SUPPORT_H
#define VYR_TESTS_HOST_SUPPORT_H

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vyrtest {

// An Xvfb started on a display it picks itself (-displayfd); stopped and
// reaped by the destructor. display is ":N", empty when it did not start.
struct XServer {
    XServer();
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    pid_t pid = -1;
    std::string display;
};

// A program run with pipes on its standard input and output (standard error
// stays the test's), with extra environment entries NAME=VALUE and
// optionally a pseudo-terminal as its standard output instead of a pipe.
// Run as another user: with runas set, it takes that user and group id
// (and no supplementary groups) before it starts, and its standard error
// goes where its output goes (the test's log file is not that user's).
struct Child {
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
          bool terminal = false, int runas = -1);
    ~Child(); // kills it if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    void Write(const std::string &text);
    void CloseInput();
    // Reads what the child printed until pred holds for all output so far,
    // or seconds passed; returns whether it held.
    bool WaitOutput(const std::string &needle, double seconds = 10.0);
    // Everything read so far.
    const std::string &Output() const { return output_; }
    // Waits for the child to end: its exit status, 128+signal when a signal
    // ended it, or -1 when it still ran after seconds.
    int Wait(double seconds = 10.0);
    // Reads the rest of the output until end of file or seconds passed.
    void Drain(double seconds = 10.0);

    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int status = -1;
    std::string output_;

private:
    bool ReadSome(int timeoutms);
};

// Installs the program at engine as HOME's current engine
// (home/.vyr/curtestgl); false when it could not be copied.
bool InstallEngine(const std::string &home, const std::string &engine);

// Layout facts of the host function table, gathered where the library's own
// headers are seen (host_abi_internal.cpp).
struct AbiFacts {
    std::vector<const void *> slots; // the functions in table order
    size_t tablesize = 0;
    const void *table = nullptr;     // what Plug_GetFuncs(1) returns
    size_t hookssize = 0, hookstatusoffset = 0;
};
AbiFacts InternalAbiFacts();

} // namespace vyrtest

#endif
