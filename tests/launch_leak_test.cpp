// Many sessions in a row leave nothing behind: no descriptor, child process
// or thread.
#include "launch_support.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::TestContext;

TEST(SessionLeaks, TwoHundredCyclesOfEightContexts)
{
    constexpr int CYCLES = 200;
    constexpr int CONTEXTS = 8;
    EngineHome home;
    ScopedEnv record("VYRTE_RECORD", nullptr);
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    {
        // One session first: a sanitizer's runtime starts a thread of its
        // own at the first thread it sees created.
        TestContext warm(true);
        ASSERT_EQ(Plug_StartContext(warm.ctx), 1);
        ASSERT_TRUE(warm.WaitStatus("up"));
    }
    std::set<int> fds = vyrtest::OpenFds();
    int threads = vyrtest::ThreadCount();
    ASSERT_TRUE(vyrtest::Children().empty());

    for (int cycle = 0; cycle < CYCLES; cycle++) {
        std::array<std::unique_ptr<TestContext>, CONTEXTS> ctxs;
        for (auto &t : ctxs) {
            t = std::make_unique<TestContext>(true);
            ASSERT_EQ(Plug_StartContext(t->ctx), 1);
        }
        // Half are released with the engine running, half once it has been
        // told to quit and ended.
        for (int i = 0; i < CONTEXTS; i++) {
            ASSERT_TRUE(ctxs[i]->WaitStatus("up")) << "cycle " << cycle << " context " << i;
            if (i % 2)
                Plug_StopContext(ctxs[i]->ctx, 0);
        }
        for (auto &t : ctxs)
            t->Release();
    }
    EXPECT_TRUE(vyrtest::NoChildren(1.0));
    EXPECT_EQ(vyrtest::OpenFds(), fds);
    EXPECT_TRUE(vyrtest::WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 2));
}

} // namespace
