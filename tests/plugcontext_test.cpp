// The plug-in context: its list, the window record, and the command channel,
// driven through a pipe the test installs as the engine's input.
#include "log.h"
#include "plugcontext.h"
#include "support.h"
#include "sys_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

int hostvalue;
const PlugHostHooks nohooks = {nullptr, nullptr};

// A context whose engine input is a pipe the test reads; the write end is
// non-blocking as the launch makes it.
struct PipedContext {
    PipedContext()
    {
        ctx = Plug_CreateContext(&hostvalue, &nohooks);
        int p[2];
        if (Sys_Pipe(p) == 0) {
            readfd = p[0];
            fcntl(p[1], F_SETFL, O_NONBLOCK);
            ctx->pipetoengine = p[1];
        }
    }
    ~PipedContext()
    {
        int w = ctx->pipetoengine.exchange(0);
        if (w > 0)
            close(w);
        if (readfd >= 0)
            close(readfd);
        Plug_DestroyContext(ctx);
    }
    // Everything the engine would have read so far.
    std::string Read()
    {
        std::string out;
        int flags = fcntl(readfd, F_GETFL);
        fcntl(readfd, F_SETFL, flags | O_NONBLOCK);
        char buf[65536];
        ssize_t n;
        while ((n = read(readfd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        fcntl(readfd, F_SETFL, flags);
        return out;
    }
    void CloseReader()
    {
        close(readfd);
        readfd = -1;
    }
    PlugContext *ctx = nullptr;
    int readfd = -1;
};

TEST(Context, CreationRefusesNullArgumentsAndStartsClean)
{
    PlugContext *before = contextlist;
    EXPECT_EQ(Plug_CreateContext(nullptr, &nohooks), nullptr);
    EXPECT_EQ(Plug_CreateContext(&hostvalue, nullptr), nullptr);
    EXPECT_EQ(contextlist, before);

    auto hook = [](void *) {};
    PlugHostHooks hooks = {nullptr, hook};
    PlugContext *ctx = Plug_CreateContext(&hostvalue, &hooks);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->running, 0);
    EXPECT_EQ(ctx->mode, PM_NONE);
    EXPECT_STREQ(ctx->gamename, "q1");
    EXPECT_STREQ(ctx->serveraddress, "");
    EXPECT_STREQ(ctx->statusmessage, "");
    EXPECT_EQ(ctx->window, nullptr);
    EXPECT_NE(ctx->mutex, nullptr) << "its lock comes with it";
    EXPECT_EQ(ctx->pipetoengine, 0);
    EXPECT_EQ(ctx->hostdata, &hostvalue);
    EXPECT_EQ(ctx->statuschanged, +hook);
    Plug_DestroyContext(ctx);
}

TEST(Context, ListIsNewestFirstAndReleaseUnlinks)
{
    PlugContext *a = Plug_CreateContext(&hostvalue, &nohooks);
    PlugContext *b = Plug_CreateContext(&hostvalue, &nohooks);
    PlugContext *c = Plug_CreateContext(&hostvalue, &nohooks);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(contextlist, c);
    EXPECT_EQ(c->next, b);
    EXPECT_EQ(b->next, a);
    Plug_DestroyContext(a);
    EXPECT_EQ(contextlist, c);
    EXPECT_EQ(b->next, nullptr);
    Plug_DestroyContext(c);
    EXPECT_EQ(contextlist, b);
    Plug_DestroyContext(b);
    EXPECT_EQ(contextlist, nullptr);
}

TEST(Context, ChangeWindowResultsAndCommands)
{
    PipedContext p;
    auto *w1 = reinterpret_cast<void *>(0x2a00017);
    // Not running: recorded, nothing sent.
    EXPECT_EQ(Plug_ChangeWindow(p.ctx, w1, 1, 2, 640, 480), 1);
    EXPECT_EQ(Plug_ChangeWindow(p.ctx, w1, 0, 0, 800, 600), 0);
    EXPECT_EQ(p.ctx->windowwidth, 800) << "the area is recorded also when the handle stays";
    EXPECT_EQ(p.ctx->windowheight, 600);
    EXPECT_EQ(p.Read(), "");

    // Running: the command goes out on every call, changed or not.
    p.ctx->running = 1;
    EXPECT_EQ(Plug_ChangeWindow(p.ctx, w1, 0, 0, 800, 600), 0);
    EXPECT_EQ(Plug_ChangeWindow(p.ctx, nullptr, 3, 4, 5, 6), 1);
    EXPECT_EQ(p.Read(), "vid_recenter 0 0 800 600 0x2a00017\n"
                        "vid_recenter 3 4 5 6 0x0\n");
    p.ctx->running = 0;
}

TEST(Context, CommandsNeedAPipe)
{
    PlugContext *ctx = Plug_CreateContext(&hostvalue, &nohooks);
    Plug_ExecuteCommand(ctx, "map \"%s\"\n", "dm4"); // nowhere to go; no crash
    Plug_StopContext(ctx, 1);                         // never started: returns at once
    Plug_DestroyContext(ctx);
}

TEST(Context, CommandOfMaximumLengthGoesOutWhole)
{
    PipedContext p;
    std::string arg(PLUG_MAX_COMMAND - 1, 'a'); // with the newline, 1022 characters
    Plug_ExecuteCommand(p.ctx, "%s\n", arg.c_str());
    EXPECT_EQ(p.Read(), arg + "\n");
}

TEST(Context, OverLongCommandIsDroppedAndLogged)
{
    PipedContext p;
    std::string value(1030 - 11, 'v'); // "password \"" + value + "\"\n" is 1031 characters
    vyrtest::StderrCapture err;
    Plug_ExecuteCommand(p.ctx, "password \"%s\"\n", value.c_str());
    Plug_ExecuteCommand(p.ctx, "quit force\n");
    EXPECT_EQ(p.Read(), "quit force\n") << "a cut line would have swallowed the quit";
    std::string log = vyrtest::LogText();
    EXPECT_NE(log.find("1031"), std::string::npos) << log;
    EXPECT_NE(log.find("password"), std::string::npos) << log;
    EXPECT_EQ(log.find("vvvv"), std::string::npos) << "the log must not carry the value";
}

TEST(Context, CommandToAGoneReaderDoesNotEndTheHost)
{
    PipedContext p;
    p.CloseReader();
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    Plug_ExecuteCommand(p.ctx, "quit force\n"); // SIGPIPE would end this process
    sigset_t after, pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), sigismember(&before, SIGPIPE)) << "mask restored";
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "the raised signal was consumed";
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << "dispositions belong to the host";
}

TEST(Context, CommandToAFullPipeIsDroppedWithoutBlocking)
{
    PipedContext p;
    std::string line(1000, 'x');
    line += "\n";
    vyrtest::StderrCapture err;
    // Far more than a pipe holds: every write must return at once.
    for (int i = 0; i < 200; i++)
        Plug_ExecuteCommand(p.ctx, "%s", line.c_str());
    std::string got = p.Read();
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(got.size() % line.size(), 0u) << "only whole lines reach the engine";
    EXPECT_NE(vyrtest::LogText().find("dropped"), std::string::npos);
}

TEST(Context, StopWithoutContextActsOnTheActiveOne)
{
    Plug_StopContext(nullptr, 0); // no active context: nothing happens
    PipedContext p;
    activecontext = p.ctx;
    Plug_StopContext(nullptr, 0);
    EXPECT_EQ(p.Read(), "quit force\n");
    activecontext = nullptr;
}

TEST(Context, LockIsTakenFromCreationOn)
{
    PlugContext *ctx = Plug_CreateContext(&hostvalue, &nohooks);
    ASSERT_NE(ctx, nullptr);
    Plug_LockPlugin(nullptr, 1); // nothing to take
    Plug_LockPlugin(ctx, 1);     // never started, yet a real lock
    std::atomic<pid_t> reader{0};
    std::string copied;
    std::thread t([&] {
        reader = static_cast<pid_t>(syscall(SYS_gettid));
        char text[PLUG_TEXT_FIELD];
        Plug_CopyStatus(ctx, text, sizeof text); // waits for the lock
        copied = text;
    });
    // The reader sleeps in the lock; what is written before the release is
    // what it copies.
    EXPECT_TRUE(vyrtest::WaitFor([&] {
        return reader && vyrtest::ProcessState("self/task/" + std::to_string(reader)) == 'S';
    }, 10));
    std::strcpy(ctx->statusmessage, "written under the lock");
    Plug_LockPlugin(ctx, 0);
    t.join();
    EXPECT_EQ(copied, "written under the lock");
    Plug_DestroyContext(ctx);
}

} // namespace
