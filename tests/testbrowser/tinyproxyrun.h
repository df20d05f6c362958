// tinyproxy for the browser tests, which cannot link the download tests'
// support: started on a loopback port of its own with a config and a log in
// a folder of its own, stopped and reaped by the destructor.
#ifndef VYR_TINYPROXYRUN_H
#define VYR_TINYPROXYRUN_H

#include "support.h"

#include <string>
#include <sys/types.h>

namespace testbrowser {

struct TinyProxyRun {
    TinyProxyRun() = default;
    ~TinyProxyRun();
    TinyProxyRun(const TinyProxyRun &) = delete;
    TinyProxyRun &operator=(const TinyProxyRun &) = delete;
    static bool Installed();
    // Starts it and waits until it accepts; false, with its log in error,
    // when it never does.
    bool Start();
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    std::string Log() const { return vyrtest::ReadFile(dir / "tinyproxy.log"); }
    vyrtest::TempDir dir;
    int port = 0;
    pid_t pid = -1;
    std::string error;
};

} // namespace testbrowser

#endif
