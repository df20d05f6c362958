// Engines that misbehave at once: one that floods its output, one that exits
// before reading its first command, one that closes its input. The host keeps
// writing commands meanwhile; the session ends as it should, the stop and the
// release stay inside their bound, the host's SIGPIPE disposition stays its
// own, and nothing is left. (launch_tests' EveryEngineBehaviourEndsAndReleasesInTime
// covers the release bound of every test engine behaviour; these add the
// host's side and the end states.)
#include "fault_support.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using vyrtest::Count;
using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::TestContext;
using vyrtest::WaitFor;

bool Alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

struct HostileEngine : ::testing::Test {
    void SetUp() override
    {
        // One session first: a sanitizer's runtime starts a thread of its own
        // at the first thread it sees created.
        {
            ScopedEnv out("VYRTE_OUT", "status up\\n");
            TestContext warm(true);
            ASSERT_EQ(Plug_StartContext(warm.ctx), 1);
            ASSERT_TRUE(warm.WaitStatus("up"));
        }
        unlink(home.RecordPath().c_str());
        // The host's own choice, which the library must leave alone and
        // must never trip: a SIGPIPE would end this process.
        struct sigaction old;
        sigaction(SIGPIPE, nullptr, &old);
        ASSERT_EQ(old.sa_handler, SIG_DFL);
        fds = vyrtest::OpenFds();
        threads = vyrtest::ThreadCount();
    }

    pid_t EnginePid()
    {
        EXPECT_TRUE(WaitFor([&] { return !home.Recorded("pid ").empty(); }));
        std::vector<std::string> pids = home.Recorded("pid ");
        return pids.empty() ? -1 : std::atoi(pids.front().c_str());
    }

    // Property writes that reach a running engine as commands; returns the
    // seconds they took (none may wait for the engine).
    double WriteCommands(TestContext &t, int rounds)
    {
        const int map = Plug_FindProp(nullptr, "map");
        const int name = Plug_FindProp(nullptr, "playername");
        double start = vyrtest::Now();
        for (int i = 0; i < rounds; i++) {
            Plug_SetString(t.ctx, map, ("dm" + std::to_string(i)).c_str());
            Plug_SetString(t.ctx, name, "a player with a rather long name to fill the pipe");
            Plug_ExecuteCommand(t.ctx, "echo %d\n", i);
        }
        return vyrtest::Now() - start;
    }

    void ExpectNothingLeft(pid_t pid)
    {
        EXPECT_FALSE(Alive(pid)) << "the engine was reaped";
        EXPECT_TRUE(vyrtest::NoChildren());
        EXPECT_EQ(vyrtest::OpenFds(), fds);
        EXPECT_TRUE(WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 2));
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "the host's disposition was changed";
        sigset_t pending;
        sigpending(&pending);
        EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE is left pending";
    }

    vyrtest::StderrCapture err; // the messages of thousands of dropped commands
    EngineHome home;
    std::set<int> fds;
    int threads = 0;
};

// The engine ends before it reads anything: the session ends by itself with
// an empty status and gives up the single instance; commands written after
// that go to a pipe without reader and are lost quietly.
TEST_F(HostileEngine, ExitsBeforeReadingItsFirstCommand)
{
    ScopedEnv mode("VYRTE_MODE", "exitnow");
    auto t = std::make_unique<TestContext>();
    Plug_SetString(t->ctx, Plug_FindProp(nullptr, "server"), "10.0.0.1:27500");
    ASSERT_EQ(Plug_StartContext(t->ctx), 1);
    pid_t pid = EnginePid();
    ASSERT_TRUE(t->WaitEnded(5));
    EXPECT_EQ(t->Status(), "");
    EXPECT_EQ(activecontext.load(), nullptr);
    EXPECT_NE(vyrtest::LogText().find("eof on pipe\n"), std::string::npos);
    EXPECT_TRUE(home.Recorded("in ").empty()) << "it read nothing";
    EXPECT_EQ(home.Recorded("arg ").size(), 7u);

    // The session is over, its input pipe still open on this side.
    EXPECT_LT(WriteCommands(*t, 50), 1.0 * vyrtest::SANITIZER_SLOWDOWN);
    for (int i = 0; i < 50; i++)
        Plug_ExecuteCommand(t->ctx, "map \"dm%d\"\n", i);
    Plug_ChangeWindow(t->ctx, reinterpret_cast<void *>(0x200001), 0, 0, 320, 200);

    double took = t->Release();
    EXPECT_LT(took, 1.5);
    std::printf("exitnow: released in %.3f s\n", took);
    t.reset();
    ExpectNothingLeft(pid);
}

// The engine closes its input at once and stays: every command the host
// writes meets a pipe without reader; the session keeps showing what the
// engine says until a stop, which must end it by signal.
TEST_F(HostileEngine, ClosesItsInputAtOnce)
{
    ScopedEnv mode("VYRTE_MODE", "closein");
    ScopedEnv out("VYRTE_OUT", "status up\\ncurserver 10.0.0.2:27500\\n");
    auto t = std::make_unique<TestContext>();
    ASSERT_EQ(Plug_StartContext(t->ctx), 1);
    pid_t pid = EnginePid();
    ASSERT_TRUE(t->WaitStatus("up"));
    ASSERT_TRUE(WaitFor([&] { return t->Server() == "10.0.0.2:27500"; }));
    EXPECT_LT(WriteCommands(*t, 200), 1.0 * vyrtest::SANITIZER_SLOWDOWN);
    EXPECT_EQ(t->ctx->running, 1) << "a live engine keeps its session";
    EXPECT_EQ(t->Status(), "up");

    double start = vyrtest::Now();
    Plug_StopContext(t->ctx, 1);
    double took = vyrtest::Now() - start;
    EXPECT_LT(took, 1.5);
    EXPECT_GE(took, 0.9) << "the engine had its second to obey";
    EXPECT_EQ(t->ctx->running, 0);
    EXPECT_EQ(t->Status(), "") << "the output ended when the engine was terminated";
    EXPECT_EQ(activecontext.load(), nullptr);
    EXPECT_FALSE(Alive(pid));
    std::printf("closein: stopped in %.3f s\n", took);
    EXPECT_LT(t->Release(), 0.5) << "nothing left to wait for";
    t.reset();
    ExpectNothingLeft(pid);
}

// The engine writes status lines as fast as it can and never reads. The
// session keeps up line by line; the host's commands fill the engine's input
// and are dropped, never waited for; the stop ends the flood in its bound.
TEST_F(HostileEngine, FloodsItsOutputAndNeverReads)
{
    ScopedEnv mode("VYRTE_MODE", "flood");
    auto t = std::make_unique<TestContext>();
    ASSERT_EQ(Plug_StartContext(t->ctx), 1);
    pid_t pid = EnginePid();
    ASSERT_TRUE(WaitFor([&] { return t->Status().rfind("flood ", 0) == 0; }));
    // 2000 rounds of commands are far more than the pipe holds.
    // The time is the CPU's (none of the writes may wait for the engine).
    double writing = WriteCommands(*t, 2000);
    EXPECT_LT(writing, 2.0 * vyrtest::SANITIZER_SLOWDOWN);
    ASSERT_TRUE(WaitFor([&] { return t->hookcalls.load() > 10000; }, 20))
        << "the session reads on: " << t->hookcalls.load() << " lines";
    unsigned long a = 0, b = 0;
    std::sscanf(t->Status().c_str(), "flood %lu", &a);
    ASSERT_TRUE(WaitFor([&] {
        std::sscanf(t->Status().c_str(), "flood %lu", &b);
        return b > a;
    }));
    EXPECT_GT(Count(vyrtest::LogText(), "Engine is not reading its input: dropped"), 0);
    EXPECT_EQ(Count(vyrtest::LogText(), "Unknown command from engine"), 0)
        << "no line was torn";

    double start = vyrtest::Now();
    Plug_StopContext(t->ctx, 1);
    double took = vyrtest::Now() - start;
    // The engine's second to obey is the library's own wait; what follows
    // (the engine's end, the rest of its output, the reaping) is the CPU's.
    EXPECT_LT(took, 1.0 + 0.5 * vyrtest::SANITIZER_SLOWDOWN);
    EXPECT_EQ(t->ctx->running, 0);
    // Empty at the output's end; a session that could not read the rest of
    // the flood before its last deadline keeps the last line it read.
    EXPECT_TRUE(t->Status().empty() || t->Status().rfind("flood ", 0) == 0) << t->Status();
    std::printf("flood: %d lines read, %.3f s for 6000 commands, stopped in %.3f s\n",
                t->hookcalls.load(), writing, took);
    t->Release();
    t.reset();
    ExpectNothingLeft(pid);
}

} // namespace
