// The test engine itself: every behaviour the other tests rely on, run as a
// real child with real pipes.
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Runs the test engine program as a child process and checks what it records, prints and does when
// its pipes close. An Engine object spawns the child on construction, and the test then feeds it
// lines with Send and gathers its output with ReadUntil. What the child read is seen only through
// its record file, while its end is seen through WaitExit. Output and the end-of-output flag build
// up over the object's life, so later calls see what earlier ones gathered. The destructor kills
// whatever is still running.
extern char **environ;

namespace {

// One test engine run with both pipes held by the test.
struct Engine {
    Engine(const std::vector<std::string> &env, const std::vector<std::string> &args = {})
    {
        // The strings must be complete before their pointers are taken, since a later push_back
        // could move them. These entries go ahead of the inherited environment because getenv
        // returns the first match, so a test's own setting wins over one of the same name from
        // outside.
        std::vector<std::string> envs = env;
        envs.push_back("VYRTE_RECORD=" + record());
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(e.data());
        for (char **e = environ; *e; e++)
            envp.push_back(*e);
        envp.push_back(nullptr);

        std::vector<std::string> argstore = {VYR_TESTENGINE};
        argstore.insert(argstore.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : argstore)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // Close-on-exec keeps the test's pipe ends out of the child; if the child held the write
        // end of its own input, CloseInput would never give it end of input. The copies that
        // adddup2 makes on 0 and 1 stay open across exec.
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        // The test must drop the child's ends too. Otherwise the output would never end, and
        // writing to an engine that closed its input would not fail with EPIPE.
        close(in[0]);
        close(out[1]);
        tofd = in[1];
        fromfd = out[0];
        signal(SIGPIPE, SIG_IGN); // this test program's own choice
    }
    ~Engine()
    {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (tofd >= 0)
            close(tofd);
        if (fromfd >= 0)
            close(fromfd);
        // The orphans are in no wait list of this process, so their pids come from the record
        // file, which still exists here because members are destroyed after this body.
        for (pid_t o : Orphans())
            kill(o, SIGKILL);
    }
    std::string record() const { return dir / "record"; }
    std::string Record() const { return vyrtest::ReadFile(record()); }
    bool Send(const std::string &text)
    {
        return write(tofd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput()
    {
        close(tofd);
        // Keeps the destructor from closing the same number again.
        tofd = -1;
    }
    // Reads output until it holds want or the output ends or time runs out.
    std::string ReadUntil(const std::string &want, double seconds = 10)
    {
        vyrtest::WaitFor(
            [&] {
                // The short poll returns control to WaitFor so that it can check its deadline; a
                // plain read could block past it. A closed pipe also wakes poll, and read then
                // returns 0.
                pollfd p{fromfd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0)
                    return false;
                char buf[4096];
                ssize_t n = read(fromfd, buf, sizeof buf);
                if (n <= 0) {
                    eof = true;
                    return true;
                }
                output.append(buf, static_cast<size_t>(n));
                // Searches everything gathered so far, so text split over several reads is still
                // found, but only after new bytes arrive.
                return output.find(want) != std::string::npos;
            },
            seconds);
        return output;
    }
    bool OutputEnds(double seconds = 10)
    {
        // The leading zero byte makes a text that the engine's output here does not contain, so
        // the wait ends only at end of output or on timeout.
        ReadUntil(std::string(1, '\0') + "never", seconds);
        return eof;
    }
    // Waits for the engine to end; its wait status, or -1 while it lives.
    int WaitExit(double seconds = 10)
    {
        int status = -1;
        vyrtest::WaitFor(
            [&] {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    reaped = true;
                    return true;
                }
                return false;
            },
            seconds);
        return reaped ? status : -1;
    }
    bool Alive() { return !reaped && waitpid(pid, nullptr, WNOHANG) == 0; }
    std::vector<pid_t> Orphans() const
    {
        std::vector<pid_t> found;
        std::string rec = Record();
        // The step of 7 is the length of "orphan ", and stoi stops at the newline: "orphan 412\n"
        // gives 412.
        for (size_t at = 0; (at = rec.find("orphan ", at)) != std::string::npos; at += 7)
            found.push_back(std::stoi(rec.substr(at + 7)));
        return found;
    }

    vyrtest::TempDir dir;
    pid_t pid = -1;
    int tofd = -1, fromfd = -1;
    bool reaped = false, eof = false;
    std::string output;
};

TEST(TestEngine, RecordsArgumentsAndInputAndQuits)
{
    Engine e({}, {"-plugin", "+join", "host:1"});
    ASSERT_GT(e.pid, 0);
    ASSERT_TRUE(e.Send("vid_recenter 0 0 1 1 0x0\nname \"p\"\nquit force\n"));
    int status = e.WaitExit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(e.Record(), "pid " + std::to_string(e.pid) + "\narg " VYR_TESTENGINE
                          "\narg -plugin\narg +join\narg host:1\n"
                          "in vid_recenter 0 0 1 1 0x0\nin name \"p\"\nin quit force\n");
}

TEST(TestEngine, PrintsRequestedOutputWholeOrByteWiseAndEchoes)
{
    for (bool bytewise : {false, true}) {
        // The doubled backslashes reach the engine as escapes for it to decode: \x31 becomes "1",
        // giving "curserver 1.2", and \{5:z} becomes "zzzzz".
        std::vector<std::string> env = {"VYRTE_OUT=status a\\tb\\ncurserver \\x31.2\\n\\{5:z}\\n",
                                        "VYRTE_ECHO=1"};
        if (bytewise)
            env.push_back("VYRTE_BYTEWISE=1");
        Engine e(env);
        EXPECT_EQ(e.ReadUntil("zzzzz\n"), "status a\tb\ncurserver 1.2\nzzzzz\n");
        e.Send("map \"e1m1\"\n");
        EXPECT_NE(e.ReadUntil("status got map \"e1m1\"\n").find("status got map"),
                  std::string::npos);
        e.CloseInput();
        EXPECT_TRUE(e.OutputEnds()) << "end of input ends the engine";
        EXPECT_EQ(e.WaitExit(), 0);
    }
}

TEST(TestEngine, LongLines)
{
    Engine e({"VYRTE_OUT=status \\{1100:x}\\n"});
    EXPECT_EQ(e.ReadUntil("x\n"), "status " + std::string(1100, 'x') + "\n");
}

TEST(TestEngine, ExitsAtOnceBeforeReading)
{
    Engine e({"VYRTE_MODE=exitnow"});
    EXPECT_EQ(e.WaitExit(), 0);
    // The record starts with the pid line, so any input line would have a newline before it.
    EXPECT_EQ(e.Record().find("\nin "), std::string::npos);
}

TEST(TestEngine, Crashes)
{
    Engine e({"VYRTE_MODE=crash", "VYRTE_OUT=status dying\\n"});
    int status = e.WaitExit();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

TEST(TestEngine, IgnoresQuitAndTerm)
{
    Engine e({"VYRTE_MODE=ignorequit,ignoreterm"});
    e.Send("quit force\n");
    e.CloseInput();
    // The engine sets its signal handling before it records anything, so once this line appears
    // SIGTERM is already ignored.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return e.Record().find("in quit force") != std::string::npos; }));
    kill(e.pid, SIGTERM);
    EXPECT_EQ(e.WaitExit(0.3), -1) << "quit, end of input and SIGTERM all ignored";
    kill(e.pid, SIGKILL);
    int status = e.WaitExit();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(TestEngine, StopsReadingItsInput)
{
    Engine e({"VYRTE_MODE=noread"});
    e.Send("quit force\n");
    EXPECT_EQ(e.WaitExit(0.3), -1);
    EXPECT_EQ(e.Record().find("\nin "), std::string::npos);
    // The input fills up: a non-blocking writer meets a full pipe.
    fcntl(e.tofd, F_SETFL, O_NONBLOCK);
    // A non-blocking write of this size may be cut short yet still return a positive count; the
    // loop ends when no more fits. EAGAIN shows a full pipe whose reader still exists, where a
    // closed one would give EPIPE.
    std::string block(65536, 'x');
    while (write(e.tofd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
}

TEST(TestEngine, ClosesItsInputAtOnce)
{
    Engine e({"VYRTE_MODE=closein", "VYRTE_OUT=status up\\n"});
    e.ReadUntil("status up\n");
    ASSERT_TRUE(vyrtest::WaitFor([&] { return !e.Send("quit force\n") && errno == EPIPE; }));
    EXPECT_TRUE(e.Alive());
}

TEST(TestEngine, ClosesItsOutputButKeepsRunning)
{
    Engine e({"VYRTE_MODE=closeout", "VYRTE_OUT=status bye\\n"});
    EXPECT_TRUE(e.OutputEnds());
    EXPECT_EQ(e.output, "status bye\n");
    EXPECT_TRUE(e.Alive());
}

TEST(TestEngine, LeavesAChildHoldingItsOutput)
{
    Engine e({"VYRTE_MODE=orphan"});
    e.Send("quit force\n");
    EXPECT_EQ(e.WaitExit(), 0);
    // The orphan is recorded before the engine reads input, so after its exit the entry must be
    // there.
    ASSERT_EQ(e.Orphans().size(), 1u);
    EXPECT_FALSE(e.OutputEnds(0.3)) << "the orphan keeps the output open";
    // The engine records the child as soon as it forks; the child then makes
    // a session of its own.
    pid_t orphan = e.Orphans()[0];
    // The child starts in the process group that the engine inherited from this test, so a
    // differing group shows that setsid has run.
    EXPECT_TRUE(vyrtest::WaitFor([&] { return getpgid(orphan) != getpgid(0); }))
        << "in a group of its own";
    kill(orphan, SIGKILL);
    EXPECT_TRUE(e.OutputEnds());
}

TEST(TestEngine, FloodsUntilTheReaderGoes)
{
    Engine e({"VYRTE_MODE=flood"});
    std::string out = e.ReadUntil("status flood 5000\n");
    EXPECT_NE(out.find("status flood 5000\n"), std::string::npos);
    // With its only reader gone, the engine's next write fails rather than killing it, as it
    // ignores SIGPIPE, and it exits with 0.
    close(e.fromfd);
    e.fromfd = -1;
    EXPECT_EQ(e.WaitExit(), 0);
}

} // namespace
