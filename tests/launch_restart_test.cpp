// A start asked while the context's session is still ending: kept, and run
// the moment that session has ended, through the table and through the
// "running" property alike; a stop or a release drops it.
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using vyrtest::EngineHome;
using vyrtest::Now;
using vyrtest::ScopedEnv;
using vyrtest::TestContext;
using vyrtest::WaitFor;

int Running(PlugContext *ctx)
{
    int32_t value = -1;
    Plug_GetInteger(ctx, static_cast<unsigned>(Plug_FindProp(ctx, "running")), &value);
    return value;
}

void SetRunning(PlugContext *ctx, int value)
{
    Plug_SetInteger(ctx, static_cast<unsigned>(Plug_FindProp(ctx, "running")), value);
}

// Stop then start at once, as a page that applies a new game does, twenty
// times in a row: each start answers 1, "running" never reads 0, and the
// next engine is up within 2 s of the stop (the last engine's end included).
TEST(Restart, StopThenStartRunsTheNextEngine)
{
    struct Way {
        const char *name;
        void (*restart)(PlugContext *ctx);
    } ways[] = {
        {"table", [](PlugContext *ctx) {
             Plug_StopContext(ctx, 0);
             EXPECT_EQ(Plug_StartContext(ctx), 1) << "a kept start answers 1";
         }},
        {"running property", [](PlugContext *ctx) {
             SetRunning(ctx, 0);
             SetRunning(ctx, 1);
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        EngineHome home;
        ScopedEnv out("VYRTE_OUT", "status up\\n");
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(WaitFor([&] { return !home.Recorded("in vid_recenter").empty(); }));
        double slowest = 0;
        for (size_t round = 1; round <= 20; round++) {
            ASSERT_TRUE(WaitFor([&] { return home.Recorded("pid ").size() == round; }));
            ASSERT_TRUE(WaitFor([&] { return home.Recorded("in vid_recenter").size() == round; }));
            double asked = Now();
            way.restart(t.ctx);
            EXPECT_EQ(Running(t.ctx), 1) << "round " << round;
            ASSERT_TRUE(WaitFor([&] { return home.Recorded("pid ").size() == round + 1; }, 10))
                << "round " << round << vyrtest::LogText();
            slowest = std::max(slowest, Now() - asked);
            EXPECT_EQ(Running(t.ctx), 1);
        }
        EXPECT_LT(slowest, 2.0) << "from the stop to the next engine";
        EXPECT_EQ(home.Recorded("in quit force").size(), 20u);
        t.Release();
        EXPECT_TRUE(vyrtest::NoChildren());
    }
}

// A kept start goes with a later stop, and with the context's release:
// nothing runs afterwards. The engine takes its time to end (it ignores the
// quit), so the start is surely kept while it ends.
TEST(Restart, AStopOrAReleaseDropsAKeptStart)
{
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "stop");
        EngineHome home;
        ScopedEnv mode("VYRTE_MODE", "ignorequit");
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(WaitFor([&] { return !home.Recorded("in vid_recenter").empty(); }));
        Plug_StopContext(t.ctx, 0);
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        EXPECT_EQ(t.ctx->startkept.load(), 1);
        if (release) {
            t.Release();
        } else {
            SetRunning(t.ctx, 0);
            ASSERT_TRUE(t.WaitEnded());
            EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_ENGINE);
        }
        EXPECT_TRUE(vyrtest::NoChildren());
        EXPECT_EQ(home.Recorded("pid ").size(), 1u) << "no second engine";
    }
}

} // namespace
