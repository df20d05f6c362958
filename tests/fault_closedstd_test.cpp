// A host that closed its standard streams before loading the library: the
// program vyr_closedstd_host runs one context with the test engine (and once
// through the engine download) and checks that none of the library's
// descriptors took 0, 1 or 2; here the test checks what it reports, what the
// engine received and what the library logged.
#include "download_support.h"
#include "fault_support.h"
#include "launch_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using vyrtest::Count;
using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::Sha256;

// The engine's second line, which the library logs.
constexpr const char *UNKNOWN_LINE = "Unknown command from engine \"hello\"\n";

// Runs the host with this process's environment; its exit status, 128 + the
// signal that ended it, or -1 when it had not ended within seconds (it is
// killed then).
int RunHost(const std::string &report, double seconds)
{
    std::string host = VYR_CLOSEDSTD_HOST, library = VYR_PLUGIN_LIBRARY;
    char *argv[] = {host.data(), library.data(), const_cast<char *>(report.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
        return -2;
    int status = 0;
    if (!vyrtest::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ClosedStreams, HostWithoutStandardStreamsRunsAnInstalledEngine)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\nhello\\n");
    const std::string report = home.dir / "report";
    const int logged = Count(vyrtest::LogText(), UNKNOWN_LINE);
    EXPECT_EQ(RunHost(report, 60), 0) << vyrtest::ReadFile(report);
    EXPECT_EQ(vyrtest::ReadFile(report), "");
    EXPECT_EQ(home.Recorded("pid ").size(), 1u);
    std::vector<std::string> in = home.Recorded("in ");
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in.front(), "vid_recenter 0 0 320 200 0x0") << "the first command came first";
    EXPECT_EQ(in.back(), "quit force");
    // Once only: the log file never took descriptor 2, where every message
    // is written a second time.
    EXPECT_EQ(Count(vyrtest::LogText(), UNKNOWN_LINE), logged + 1);
}

TEST(ClosedStreams, HostWithoutStandardStreamsDownloadsAndRunsTheEngine)
{
    const std::string engine = vyrtest::ReadFile(VYR_TESTENGINE);
    EngineHome home(false);
    // The host says when it has checked its descriptors during the wait.
    vyrtest::ScriptServer server([&](int fd, int, const std::string &) {
        vyrtest::WaitFor([&] { return access((home.dir / "go").c_str(), F_OK) == 0; }, 30);
        return vyrtest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                        std::to_string(engine.size()) + "\r\n\r\n" + engine);
    });
    ScopedEnv url("VYR_ENGINE_URL", server.Url("/engine").c_str());
    ScopedEnv sha("VYR_ENGINE_SHA256", Sha256(engine).c_str());
    ScopedEnv download("CLOSEDSTD_DOWNLOAD", "1");
    ScopedEnv out("VYRTE_OUT", "status up\\nhello\\n");
    const std::string report = home.dir / "report";
    const int logged = Count(vyrtest::LogText(), UNKNOWN_LINE);
    EXPECT_EQ(RunHost(report, 60), 0) << vyrtest::ReadFile(report);
    EXPECT_EQ(vyrtest::ReadFile(report), "");
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine) << "installed while 0, 1 and 2 were closed";
    EXPECT_EQ(home.Recorded("in ").back(), "quit force");
    EXPECT_EQ(Count(vyrtest::LogText(), UNKNOWN_LINE), logged + 1);
}

} // namespace
