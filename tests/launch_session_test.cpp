// The engine session with the test engine: the start rules, the first
// command, the engine's lines, every way a session ends, and the release's
// bound.
#include "engineloc.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::EngineSourceEnv;
using vyrtest::ScopedEnv;
using vyrtest::SlowServer;
using vyrtest::TestContext;
using vyrtest::WaitFor;

// How many times needle occurs in text.
int Count(const std::string &text, const std::string &needle)
{
    // Matches do not overlap, as the search moves on by the whole length of the needle: "aa"
    // occurs twice in "aaaa". The needle must not be empty, or the position would never advance.
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        n++;
    return n;
}

bool Alive(pid_t pid)
{
    // Signal 0 is not delivered; it just asks whether the process exists. A process that has ended
    // but has not been waited for still exists, so a false answer for a child of this process
    // means it was reaped as well.
    return kill(pid, 0) == 0;
}

TEST(Session, SingleAndMultipleInstances)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    // The first two compete for the single shared instance. The third is a multiple-instance
    // context, which runs beside them without using that slot.
    TestContext a, b, m(true);
    ASSERT_EQ(Plug_StartContext(a.ctx), 1);
    EXPECT_EQ(activecontext.load(), a.ctx);
    EXPECT_EQ(Plug_StartContext(a.ctx), 0) << "it holds the single instance itself";
    EXPECT_EQ(Plug_StartContext(b.ctx), 0);
    EXPECT_EQ(b.ctx->running, 0);
    EXPECT_EQ(b.ctx->stopevent, 0) << "a refused start changes nothing";

    ASSERT_EQ(Plug_StartContext(m.ctx), 1);
    EXPECT_EQ(activecontext.load(), a.ctx) << "multiple-instance contexts never take it";
    // The pointer is kept to show that a repeated start of a running multiple-instance context
    // answers 1 and leaves its thread in place, while a repeated start of the single instance
    // answers 0.
    SysThread *thread = m.ctx->sessionthread;
    EXPECT_EQ(Plug_StartContext(m.ctx), 1);
    EXPECT_EQ(m.ctx->sessionthread, thread) << "no second thread";
    ASSERT_TRUE(a.WaitStatus("up"));
    ASSERT_TRUE(m.WaitStatus("up"));

    // Stopping with the wait flag returns after the session has ended, so the state and the freed
    // slot can be checked on the next lines without polling.
    Plug_StopContext(a.ctx, 1);
    EXPECT_EQ(a.ctx->running, 0);
    EXPECT_EQ(activecontext.load(), nullptr);
    ASSERT_EQ(Plug_StartContext(b.ctx), 1) << "free once the first session ended";
    EXPECT_EQ(activecontext.load(), b.ctx);
    ASSERT_TRUE(b.WaitStatus("up"));
    // One engine each for the first, the multiple and the second context; the refused and repeated
    // starts launched none.
    EXPECT_EQ(home.Recorded("pid ").size(), 3u);
}

// A page may start no more than PLUG_MAX_ENGINES engines at once, whatever
// mix of contexts it uses: the start beyond is refused as the single-instance
// rule refuses one, with a log line, and changes nothing.
TEST(Session, AtMostEightEnginesAtOnce)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    vyrtest::StderrCapture err;
    std::vector<std::unique_ptr<TestContext>> running;
    for (int i = 0; i < PLUG_MAX_ENGINES; i++) {
        running.push_back(std::make_unique<TestContext>(i > 0));
        ASSERT_EQ(Plug_StartContext(running.back()->ctx), 1) << "start " << i;
    }
    for (auto &t : running)
        ASSERT_TRUE(t->WaitStatus("up"));
    TestContext more(true);
    const std::string refused = "A start was refused: " + std::to_string(PLUG_MAX_ENGINES) +
                                " engines run already, the most at once\n";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(Plug_StartContext(more.ctx), 0) << "try " << i;
        EXPECT_EQ(more.ctx->running, 0);
        EXPECT_EQ(more.ctx->stopevent, 0) << "a refused start changes nothing";
    }
    EXPECT_NE(vyrtest::LogText().find(refused), std::string::npos) << vyrtest::LogText();
    EXPECT_EQ(home.Recorded("pid ").size(), static_cast<size_t>(PLUG_MAX_ENGINES));

    running.back()->Release();
    ASSERT_EQ(Plug_StartContext(more.ctx), 1) << "free once one has ended";
    ASSERT_TRUE(more.WaitStatus("up"));
    EXPECT_EQ(home.Recorded("pid ").size(), static_cast<size_t>(PLUG_MAX_ENGINES) + 1);
}

// A start kept for the end of a session is refused the same way when,
// between that end and the kept start, another context took the freed place:
// here the ending session's hook starts it.
TEST(Session, AKeptStartBeyondTheMostAtOnceIsRefused)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    vyrtest::StderrCapture err;
    struct Taker {
        PlugContext *ending;
        PlugContext *other;
        void (*hook)(void *);
        void *hostdata;
        std::atomic<int> started{-1};
    };
    std::vector<std::unique_ptr<TestContext>> running;
    for (int i = 0; i < PLUG_MAX_ENGINES; i++)
        running.push_back(std::make_unique<TestContext>(true));
    TestContext other(true);
    PlugContext *ending = running.front()->ctx;
    Taker taker{ending, other.ctx, ending->statuschanged, ending->hostdata};
    ending->hostdata = &taker;
    ending->statuschanged = [](void *data) {
        auto *t = static_cast<Taker *>(data);
        if (t->ending->ended.load() != PLUG_ENDED_NONE && t->started.load() < 0)
            t->started.store(Plug_StartContext(t->other));
        t->hook(t->hostdata);
    };
    {
        // Its engine outlives the quit by a second, so the start is surely
        // kept while it ends.
        ScopedEnv mode("VYRTE_MODE", "ignorequit");
        ASSERT_EQ(Plug_StartContext(ending), 1);
        ASSERT_TRUE(running.front()->WaitStatus("up"));
    }
    for (auto &t : running) {
        ASSERT_EQ(Plug_StartContext(t->ctx), 1);
        ASSERT_TRUE(t->WaitStatus("up"));
    }
    Plug_StopContext(ending, 0);
    ASSERT_EQ(Plug_StartContext(ending), 1) << "kept for the session's end";
    ASSERT_TRUE(running.front()->WaitEnded());
    EXPECT_EQ(taker.started.load(), 1) << "the freed place was taken";
    ASSERT_TRUE(other.WaitStatus("up"));
    EXPECT_NE(vyrtest::LogText().find("A start asked during the end of a session was refused: " +
                                      std::to_string(PLUG_MAX_ENGINES) +
                                      " engines run already, the most at once\n"),
              std::string::npos)
        << vyrtest::LogText();
    EXPECT_EQ(ending->running.load(), 0);
    EXPECT_EQ(home.Recorded("pid ").size(), static_cast<size_t>(PLUG_MAX_ENGINES) + 1)
        << "the kept start ran no engine";
}

TEST(Session, StartAfterASessionThatEndedByItself)
{
    EngineHome home;
    ScopedEnv mode("VYRTE_MODE", "exitnow");
    TestContext t;
    int hooks = 0;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitEnded());
    // The session frees the shared slot itself when its engine exits. Nobody called stop, so
    // otherwise no later start could succeed.
    EXPECT_EQ(activecontext.load(), nullptr);
    EXPECT_EQ(t.Status(), "");
    hooks = t.hookcalls;
    EXPECT_GE(hooks, 2) << "engine created, session ended";
    ASSERT_NE(t.ctx->sessionthread, nullptr) << "kept until joined";
    // This start finds a thread that has finished but was not joined, and has to join it before it
    // makes a new one.
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    // Waiting for the second pid line first shows that the restart really launched an engine,
    // before its end is awaited.
    ASSERT_TRUE(WaitFor([&] { return home.Recorded("pid ").size() == 2; }));
    ASSERT_TRUE(t.WaitEnded());
    EXPECT_TRUE(vyrtest::NoChildren());
}

TEST(Session, FirstCommandCarriesTheWindowAndArgumentsComeFromTheSettings)
{
    EngineHome home;
    TestContext t;
    // All three settings are written before the start: the window goes into the first command, the
    // server and game into the arguments.
    Plug_ChangeWindow(t.ctx, reinterpret_cast<void *>(0x1c00007), 10, 20, 640, 480);
    Plug_SetString(t.ctx, Plug_FindProp(nullptr, "server"), "10.0.0.1:27500");
    Plug_SetString(t.ctx, Plug_FindProp(nullptr, "game"), "q2");
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(home.WaitRecorded("in vid_recenter 10 20 640 480 0x1c00007"));
    std::vector<std::string> args = home.Recorded("arg ");
    // The server write put the context in join mode, hence "+join" followed by the address, and
    // the game "q2" becomes the switch "-q2". The order is part of the check.
    std::vector<std::string> expected = {home.Current(), "-autoupdate", "-plugin", "+join",
                                         "10.0.0.1:27500", "-q2", "-usehome"};
    EXPECT_EQ(args, expected);
    EXPECT_EQ(home.Recorded("in ").front(), "vid_recenter 10 20 640 480 0x1c00007");
}

TEST(Session, EngineLinesByteByByte)
{
    EngineHome home;
    // The script mixes good lines, a status with no text, one status of 300 letters, a line of
    // 1100 letters and two near misses of real commands. The last status marks the end, so the
    // test knows when all lines before it have been handled.
    std::string out = "status hello world\\n"
                      "status\\n"
                      "curserver 10.1.2.3:27500\\n"
                      "status \\{300:a}\\n"
                      "\\{1100:b}\\n"
                      "statusx\\n"
                      "curserver\\n"
                      "status done\\n";
    ScopedEnv text("VYRTE_OUT", out.c_str());
    // Output arrives one byte at a time, so the session has to collect bytes until a line is
    // complete instead of treating each read as a line.
    ScopedEnv bytewise("VYRTE_BYTEWISE", "1");
    TestContext t;
    char *server = nullptr;
    Plug_SetString(t.ctx, 1, "start:1");
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    // The hook's call for the last text, which comes after the text is set.
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> seen = t.Seen();
        return !seen.empty() && seen.back() == "done";
    }, 30)) << t.Status();

    std::vector<std::string> seen = t.Seen();
    std::vector<std::string> statuses;
    // The hook may be called again with an unchanged text, so equal neighbours are folded into
    // one. The empty text still appears twice in the expected list, since another status stands
    // between.
    for (const std::string &s : seen)
        if (statuses.empty() || statuses.back() != s)
            statuses.push_back(s);
    // The first empty text comes before the engine has said anything, the second from the status
    // line without text. The 300 letters are cut to the 255 that a status holds.
    std::vector<std::string> expected = {"", "hello world", "", std::string(255, 'a'), "done"};
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(t.Server(), "10.1.2.3:27500");
    Plug_LockPlugin(t.ctx, 1);
    // The getter returns a text that the caller has to give back. It is fetched under the lock,
    // but compared and given back after the lock is released.
    ASSERT_EQ(Plug_GetString(t.ctx, 1, &server), 1);
    Plug_LockPlugin(t.ctx, 0);
    EXPECT_STREQ(server, "10.1.2.3:27500") << "the server getter follows the engine";
    Plug_GotString(server);

    std::string log = vyrtest::LogText();
    // Only the engine's status line without text is logged as a change to empty; the empty text at
    // the start is not.
    EXPECT_EQ(Count(log, "Status changed to \"\"\n"), 1);
    EXPECT_EQ(Count(log, "ERROR: Pipe full!\n"), 1);
    // The line is longer than the session can gather: after 1024 letters it reports the full pipe
    // and starts again, and the remaining 1100 - 1024 = 76 are taken as a command of their own.
    EXPECT_EQ(Count(log, "Unknown command from engine \"" + std::string(76, 'b') + "\"\n"), 1);
    EXPECT_EQ(Count(log, "Unknown command from engine \"statusx\"\n"), 1);
    EXPECT_EQ(Count(log, "Unknown command from engine \"curserver\"\n"), 1);
    // The total leaves no room for a fourth complaint: the rest of the long line, "statusx", and
    // "curserver" without an address. "status" without text is not among them, because it is
    // valid.
    EXPECT_EQ(Count(log, "Unknown command"), 3);
}

TEST(Session, ServerGetterBeforeAndWhileRunning)
{
    EngineHome home;
    TestContext t;
    Plug_SetString(t.ctx, 1, "start:1");
    char *text = nullptr;
    ASSERT_EQ(Plug_GetString(t.ctx, 1, &text), 1);
    // Before the start the getter gives the configured address; once running it gives what the
    // engine has reported, which is empty until a line arrives.
    EXPECT_STREQ(text, "start:1");
    Plug_GotString(text);
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    Plug_LockPlugin(t.ctx, 1);
    ASSERT_EQ(Plug_GetString(t.ctx, 1, &text), 1);
    Plug_LockPlugin(t.ctx, 0);
    EXPECT_STREQ(text, "") << "running, nothing reported";
    Plug_GotString(text);
}

// What a session's engine reported is that session's: the next one reads
// "" until its own engine reports, whatever the last one said.
TEST(Session, ServerGetterForgetsTheLastSessionsEngine)
{
    EngineHome home;
    TestContext t;
    // The text is copied while the lock is held and given back after it is released. The pointer
    // starts as null, so a refused read is recognised and does not use a stale one.
    auto server = [&] {
        char *text = nullptr;
        Plug_LockPlugin(t.ctx, 1);
        int got = Plug_GetString(t.ctx, 1, &text);
        std::string s = got && text ? text : "<refused>";
        Plug_LockPlugin(t.ctx, 0);
        Plug_GotString(text);
        return s;
    };
    {
        // Scoped to this block, so the second engine does not inherit this script and report the
        // old address again.
        ScopedEnv out("VYRTE_OUT", "curserver old.example:27500\\nstatus up\\n");
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("up"));
        EXPECT_EQ(server(), "old.example:27500");
        Plug_StopContext(t.ctx, 0);
        ASSERT_TRUE(t.WaitEnded());
    }
    // The ended session's address is gone already, before a new target is written or another
    // session starts.
    EXPECT_EQ(server(), "");
    Plug_SetString(t.ctx, 1, "new.example:27501");
    EXPECT_EQ(server(), "new.example:27501");
    ScopedEnv out("VYRTE_OUT", "status again\\n");
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("again"));
    // The configured address went into the engine's arguments and is not shown as something the
    // engine reported.
    EXPECT_EQ(server(), "") << "running, nothing reported by this engine";
}

// A target written right after the start, while the session builds the
// engine's arguments and launches it, reaches the engine exactly once: in its
// arguments, or as the command once it has its input. Spread over the first
// two milliseconds, some writes fall between the two; none is lost there.
TEST(Session, TargetWrittenDuringTheLaunchReachesTheEngine)
{
    struct Case {
        const char *property;
        const char *argument; // the switch before the text in the arguments
        const char *command;  // the command that carries it
    };
    const Case cases[] = {
        {"map", "+map", "map"},
        {"stream", "+qtvplay", "qtvplay"},
        {"server", "+join", "connect"},
    };
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    for (const Case &c : cases) {
        // The delays run from 0 to 39 * 50 = 1950 microseconds, to place writes before, during and
        // after the step from arguments to input.
        for (int i = 0; i < 40; i++) {
            // The record of the previous round is removed, so its arguments and input lines cannot
            // be counted in this one.
            unlink(home.RecordPath().c_str());
            TestContext t(true);
            // Each round has a text of its own, such as "map7.example", so a match belongs to this
            // write.
            const std::string text = std::string(c.property) + std::to_string(i) + ".example";
            ASSERT_EQ(Plug_StartContext(t.ctx), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(i * 50));
            ASSERT_EQ(Plug_SetString(t.ctx, Plug_FindProp(nullptr, c.property), text.c_str()), 1);
            // Counts deliveries by both ways and adds them up: the switch directly followed by the
            // text in the arguments, and the full command line in the input. The argument loop
            // begins at 1 because it looks back at the one before.
            auto times = [&] {
                std::vector<std::string> args = home.Recorded("arg ");
                int n = 0;
                for (size_t a = 1; a < args.size(); a++)
                    n += args[a - 1] == c.argument && args[a] == text;
                for (const std::string &line : home.Recorded("in "))
                    n += line == std::string(c.command) + " \"" + text + "\"";
                return n;
            };
            ASSERT_TRUE(t.WaitStatus("up"));
            // The first check waits for at least one delivery; the exact count has to wait for the
            // marker, as a second copy could still be on its way.
            ASSERT_TRUE(WaitFor([&] { return times() > 0; }, 3))
                << c.property << " written " << i * 50 << " us after the start was lost";
            // The engine reads its input in order: a marker behind the
            // write shows any second copy.
            Plug_SetString(t.ctx, Plug_FindProp(nullptr, "team"), "marker");
            ASSERT_TRUE(home.WaitRecorded("in team \"marker\""));
            EXPECT_EQ(times(), 1) << c.property << " written " << i * 50 << " us after the start";
        }
    }
}

TEST(Session, NothingToRun)
{
    EngineHome home(false);
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitEnded());
    EXPECT_EQ(t.Status(), "Unable to determine engine to run. Plugin is not correctly installed.");
    EXPECT_EQ(activecontext.load(), nullptr);
    // The lookup failed before anything was launched, so the session ended without a descriptor to
    // clean up.
    EXPECT_EQ(t.ctx->pipetoengine, 0) << "no pipe was made";
    std::vector<std::string> seen = t.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), t.Status()) << "the hook saw the last text";
}

TEST(Session, EngineThatCannotBeExecuted)
{
    EngineHome home(false);
    vyrtest::WriteFile(home.Current(), "not a program", 0644);
    TestContext t;
    vyrtest::StderrCapture err;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitEnded());
    EXPECT_NE(err.Text().find("invoking engine\n"), std::string::npos);
    EXPECT_NE(err.Text().find("execv failed: " + home.Current() + ": Permission denied\n"),
              std::string::npos);
    EXPECT_EQ(t.Status(), "") << "ends as at end of file";
    EXPECT_NE(vyrtest::LogText().find("eof on pipe\n"), std::string::npos);
}

// An engine open for writing elsewhere for a moment (a child another thread
// spawned holds a copy of the download's descriptor until its own exec)
// still runs once that descriptor is closed: the launch tries it again.
TEST(Session, AnEngineOpenForWritingForAMomentStillRuns)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    int writer = open(home.Current().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    size_t logged = vyrtest::LogText().size();
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    EXPECT_TRUE(WaitFor([&] {
        return vyrtest::LogText().find("is open for writing elsewhere: trying again", logged) !=
               std::string::npos;
    }));
    close(writer);
    EXPECT_TRUE(t.WaitStatus("engine up", 10)) << t.Status();
}

// Every behaviour of the test engine: the session ends (by itself, or on a
// release) and the release stays inside its bound; nothing is left behind.
struct EndingCase {
    const char *mode;
    bool endsbyitself; // the session ends without a stop
};

TEST(Session, EveryEngineBehaviourEndsAndReleasesInTime)
{
    // Pairs joined by a comma combine behaviours, so that an engine can refuse both the quit
    // command and the gentler signal. Only the first group of exits ends the session without a
    // release.
    const EndingCase cases[] = {
        {"", false},          {"exitnow", true},     {"crash", true},
        {"closeout", true},   {"ignorequit", false}, {"ignoreterm", false},
        {"ignorequit,ignoreterm", false},            {"noread", false},
        {"noread,ignoreterm", false},                {"closein", false},
        {"orphan", false},    {"flood", false},
    };
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    // Twenty seconds is far longer than the release may take, so a release that waited for the
    // orphan would fail its time limit.
    ScopedEnv orphantime("VYRTE_ORPHAN_SECONDS", "20");
    {
        // One session first: a sanitizer's runtime starts a thread of its
        // own at the first thread it sees created.
        TestContext warm;
        ASSERT_EQ(Plug_StartContext(warm.ctx), 1);
        ASSERT_TRUE(warm.WaitStatus("up"));
    }
    // The counts are taken after the warm-up context is gone, so they hold just what the process
    // keeps, and each case has to return to them.
    std::set<int> fds = vyrtest::OpenFds();
    int threads = vyrtest::ThreadCount();
    for (const EndingCase &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        ScopedEnv mode("VYRTE_MODE", c.mode);
        unlink(home.RecordPath().c_str());
        auto t = std::make_unique<TestContext>();
        ASSERT_EQ(Plug_StartContext(t->ctx), 1);
        // The pid has to be known before the release, because the check afterwards asks whether
        // that very process still exists.
        ASSERT_TRUE(WaitFor([&] { return !home.Recorded("pid ").empty(); }));
        pid_t pid = std::atoi(home.Recorded("pid ").front().c_str());
        if (c.endsbyitself) {
            EXPECT_TRUE(t->WaitEnded(5));
            EXPECT_EQ(activecontext.load(), nullptr);
        } else {
            // The flooding engine keeps replacing its status, so "up" may be overwritten before it
            // is seen; a text that begins with "flood" counts as well.
            EXPECT_TRUE(WaitFor([&] { return t->Status().compare(0, 2, "up") == 0 ||
                                             t->Status().compare(0, 5, "flood") == 0; }));
            EXPECT_EQ(t->ctx->running, 1) << "a live engine keeps its session";
        }
        double took = t->Release();
        // An engine that ignores quit is given a second to obey, as the next test measures, which
        // leaves half a second here for ending and reaping it.
        EXPECT_LT(took, 1.5);
        std::printf("mode \"%s\": released in %.3f s\n", c.mode, took);
        EXPECT_FALSE(Alive(pid)) << "the engine was reaped";
        EXPECT_TRUE(vyrtest::NoChildren());
        std::vector<std::string> orphan = home.Recorded("orphan ");
        // The orphan is a child of the engine, not of this process, so the child check above does
        // not cover it. It is killed here so that it does not live on through the following cases.
        if (!orphan.empty())
            kill(std::atoi(orphan.front().c_str()), SIGKILL);
        EXPECT_EQ(vyrtest::OpenFds(), fds);
        // A thread may still be counted for a moment after it has finished, so the number is
        // awaited instead of compared once.
        EXPECT_TRUE(WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 2));
    }
}

TEST(Session, StopWithoutWaitEndsAnEngineThatIgnoresQuit)
{
    EngineHome home;
    ScopedEnv mode("VYRTE_MODE", "ignorequit,ignoreterm");
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("up"));
    double start = vyrtest::Now();
    // Nobody waits or releases here, so the session thread has to enforce the limit itself: at
    // least 1.0 second for the engine to obey, and under 1.5 in total.
    Plug_StopContext(t.ctx, 0);
    ASSERT_TRUE(t.WaitEnded(3));
    EXPECT_LT(vyrtest::Now() - start, 1.5);
    EXPECT_GE(vyrtest::Now() - start, 1.0) << "a second to obey first";
    EXPECT_TRUE(vyrtest::NoChildren());
}

TEST(Session, StatusHookMayReadUnderTheLockWhileTheHostRestarts)
{
    // The hook takes the context lock; the host's thread holds it while the
    // running property restarts the context and joins the old thread.
    EngineHome home;
    ScopedEnv mode("VYRTE_MODE", "exitnow");
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitEnded());
    for (int i = 0; i < 20; i++) {
        // Each round finds the finished thread of the last one unjoined, so the restart has to
        // join it. Were the join made while holding a lock the hook needs, the hook could not
        // finish and the two would wait for each other.
        ASSERT_EQ(Plug_SetInteger(t.ctx, Plug_FindProp(nullptr, "running"), 1), 1);
        ASSERT_TRUE(t.WaitEnded());
    }
    // One engine from the first start and one from each of the 20 restarts.
    EXPECT_EQ(home.Recorded("pid ").size(), 21u);
}

int32_t Ended(PlugContext *ctx)
{
    // A failed read is reported as a test failure but does not stop the function, since the fatal
    // checks cannot be used where a value is returned; -1 is then the result.
    int32_t v = -1;
    EXPECT_EQ(Plug_GetInteger(ctx, static_cast<unsigned>(Plug_FindProp(nullptr, "ended")), &v), 1);
    return v;
}

// The "ended" property after each way a session ends: a real session, with
// the test engine installed or downloaded from a loopback server.
TEST(Session, EndedSaysHowTheLastSessionEnded)
{
    enum Cause { BY_ITSELF, STOP, NOT_FOUND };
    // A stop gives different results by stage: once an engine runs, the end counts as the
    // engine's, and while the download is awaited it counts as stopped. A download that fails is
    // also kept apart from having no engine and no way to fetch one.
    const struct {
        const char *name;
        bool installed;      // the test engine is the current engine
        const char *mode;    // its VYRTE_MODE
        bool download;       // none installed: it comes from a loopback server
        const char *waitfor; // status shown before the end is caused; null for none
        Cause cause;
        PlugEnded want;
    } cases[] = {
        {"engine exits by itself", true, "exitnow", false, nullptr, BY_ITSELF, PLUG_ENDED_ENGINE},
        {"engine stopped by the host", true, "", false, "up", STOP, PLUG_ENDED_ENGINE},
        {"nothing to run, no download possible", false, "", false, nullptr, BY_ITSELF,
         PLUG_ENDED_NO_ENGINE},
        {"download not found", false, "", true, "Download pending. Reqeusting file.", NOT_FOUND,
         PLUG_ENDED_DOWNLOAD_FAILED},
        {"stopped while downloading", false, "", true, "Download pending. Reqeusting file.", STOP,
         PLUG_ENDED_STOPPED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is built anew for each case, so an engine, a download source or an ended
        // value from the case before cannot decide the result.
        EngineHome home(c.installed);
        ScopedEnv mode("VYRTE_MODE", c.mode);
        ScopedEnv out("VYRTE_OUT", "status up\\n");
        std::unique_ptr<SlowServer> server;
        std::unique_ptr<EngineSourceEnv> source;
        if (c.download) {
            server = std::make_unique<SlowServer>();
            // The source is set just for the download cases. Without it and without an installed
            // engine, the session has nothing to wait for and ends by itself.
            source = std::make_unique<EngineSourceEnv>(server->Url(), vyrtest::Sha256("engine"));
        }
        TestContext t;
        EXPECT_EQ(Ended(t.ctx), PLUG_ENDED_NONE) << "before any start";
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        if (c.waitfor) {
            // The end is caused once the session is known to be at the intended stage. Stopped
            // earlier, it could end in another way and give another value.
            ASSERT_TRUE(t.WaitStatus(c.waitfor)) << t.Status();
            EXPECT_EQ(Ended(t.ctx), PLUG_ENDED_NONE) << "while the session runs";
        }
        if (c.cause == STOP)
            Plug_StopContext(t.ctx, 0);
        if (c.cause == NOT_FOUND) {
            server->Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            server->Close();
        }
        ASSERT_TRUE(t.WaitEnded());
        EXPECT_EQ(Ended(t.ctx), c.want) << "status \"" << t.Status() << "\"";
    }
}

TEST(Session, AStartClearsEndedAndARefusedOneLeavesIt)
{
    EngineHome home;
    ScopedEnv out("VYRTE_OUT", "status up\\n");
    TestContext t;
    {
        // The early exit applies to this block alone; the engines started later stay up until they
        // are stopped.
        ScopedEnv mode("VYRTE_MODE", "exitnow");
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded());
    }
    EXPECT_EQ(Ended(t.ctx), PLUG_ENDED_ENGINE);
    // Refused while another context runs the single shared engine: nothing
    // changes.
    TestContext other;
    ASSERT_EQ(Plug_StartContext(other.ctx), 1);
    ASSERT_TRUE(other.WaitStatus("up"));
    // The refused start must not clear the value first and check the shared slot afterwards, or
    // the earlier result would be lost.
    EXPECT_EQ(Plug_StartContext(t.ctx), 0);
    EXPECT_EQ(Ended(t.ctx), PLUG_ENDED_ENGINE);
    // Stopping with the wait flag makes sure the shared slot is free before the next start asks
    // for it.
    Plug_StopContext(other.ctx, 1);
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("up"));
    // Checked while the engine is known to be up, so the value was cleared by the start and not by
    // the session's end.
    EXPECT_EQ(Ended(t.ctx), PLUG_ENDED_NONE) << "the new session runs";
}

} // namespace
