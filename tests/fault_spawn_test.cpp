// The engine's spawn with each of its set-up calls failing in turn (the
// spawn's test hook), through the real session with the test engine
// installed: the launch fails before any process exists, logs which call
// failed, the session ends as when no process could be made, and nothing
// is left behind.
#include "fault_support.h"
#include "launch_support.h"
#include "log.h"
#include "sys_plugvyr.h"
#include "sys_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace
{

using vyrtest::Count;
using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::TestContext;

// The hook for the scope: every spawn's call'th set-up call reports err.
struct SpawnSetupFault {
    SpawnSetupFault(int call, int err) { Sys_FailSpawnSetupForTests(call, err); }
    ~SpawnSetupFault() { Sys_FailSpawnSetupForTests(0, 0); }
    SpawnSetupFault(const SpawnSetupFault &) = delete;
    SpawnSetupFault &operator=(const SpawnSetupFault &) = delete;
};

struct SetupCase {
    int call;         // in the order the spawn makes them
    int err;          // what it reports
    const char *name; // the call the log names; null: the line of a spawn
                      // that could make no process
};

TEST(SpawnSetup, EachFailingCallFailsTheLaunchCleanly)
{
    // The two that make the objects can only run out of memory.
    const SetupCase cases[] = {
        {1, ENOMEM, nullptr},
        {2, ENOMEM, nullptr},
        {3, EBADF, "posix_spawn_file_actions_adddup2"},
        {4, ENOMEM, "posix_spawn_file_actions_adddup2"},
        {5, EINVAL, "posix_spawnattr_setsigmask"},
        {6, EINVAL, "posix_spawnattr_setsigdefault"},
        {7, EINVAL, "posix_spawnattr_setpgroup"},
        {8, EINVAL, "posix_spawnattr_setflags"},
    };
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    vyrtest::StderrCapture err; // "invoking engine" before every launch
    {
        // One session first: a sanitizer's runtime starts a thread of its
        // own at the first thread it sees created.
        TestContext warm;
        ASSERT_EQ(Plug_StartContext(warm.ctx), 1);
        ASSERT_TRUE(warm.WaitStatus("up"));
    }
    ASSERT_TRUE(vyrtest::NoChildren());
    unlink(home.RecordPath().c_str());
    std::set<int> fds = vyrtest::OpenFds();
    int threads = vyrtest::ThreadCount();
    for (const SetupCase &c : cases) {
        std::string line =
            c.name ? std::string("Unable to set up the engine process: ") + c.name + ": "
                   : "Unable to create the engine process: ";
        line += std::string(std::strerror(c.err)) + "\n";
        SCOPED_TRACE("set-up call " + std::to_string(c.call) + ": " + line);
        // A line equal to the one before is only counted: each row's own
        // begins behind a mark.
        const std::string mark = "test: set-up call " + std::to_string(c.call) + " fails\n";
        Con_Printf("%s", mark.c_str());
        {
            SpawnSetupFault fault(c.call, c.err);
            TestContext t;
            ASSERT_EQ(Plug_StartContext(t.ctx), 1);
            ASSERT_TRUE(t.WaitEnded());
            EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_NO_ENGINE);
            EXPECT_EQ(t.ctx->pipetoengine.load(), 0) << "no input pipe kept";
        }
        const std::string log = vyrtest::LogText();
        const size_t at = log.rfind(mark);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(Count(log.substr(at), line), 1);
        EXPECT_TRUE(home.Recorded("pid ").empty()) << "no engine ran";
        EXPECT_TRUE(vyrtest::Children().empty()) << "no child was made";
        EXPECT_EQ(vyrtest::OpenFds(), fds);
        EXPECT_TRUE(vyrtest::WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 2));
    }
    // With the hook restored the same home runs its engine.
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    EXPECT_TRUE(t.WaitStatus("up"));
}

} // namespace
