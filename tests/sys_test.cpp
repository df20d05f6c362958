// Threads, locks, descriptors, child processes and the log.
#include "log.h"
#include "support.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "sys_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with this macro, while Clang answers through __has_feature. Either
// way StackRule loosens its stack size check.
#define VYR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The query is nested instead of joined to the defined() test with &&, because a preprocessor
// without __has_feature couldn't parse the call.
#define VYR_TSAN 1
#endif
#endif

namespace {

// Returns 0 when the attributes can't be read, which no row of StackRule accepts.
size_t StackOfThisThread()
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

// Thread body for StackRule. The argument is the caller's atomic, which stays alive because the
// caller waits for the thread before leaving the loop pass.
int RecordStack(void *arg)
{
    static_cast<std::atomic<size_t> *>(arg)->store(StackOfThisThread());
    return 0;
}

TEST(Threads, StackRule)
{
    // The rows state the rule: requests below 32768 bytes, 0 included, are raised to 32768, and
    // larger ones are kept. So 1 gives 32768 and 262144 stays 262144.
    const struct {
        int requested;
        size_t want;
    } cases[] = {{0, 32768}, {1, 32768}, {16384, 32768}, {32767, 32768}, {32768, 32768},
                 {262144, 262144}};
    for (const auto &c : cases) {
        std::atomic<size_t> seen{0};
        SysThread *t = Sys_CreateThread("test", RecordStack, &seen, 0, c.requested);
        ASSERT_NE(t, nullptr) << c.requested;
        Sys_WaitOnThread(t);
#if defined(VYR_TSAN)
        // ThreadSanitizer adds room of its own to every thread's stack.
        EXPECT_GE(seen.load(), c.want) << "requested " << c.requested;
#else
        EXPECT_EQ(seen.load(), c.want) << "requested " << c.requested;
#endif
    }
}

// The counter is a plain int, so the total comes out right only if the mutex really keeps the
// threads apart. The lock is taken anew for every step to make them contend.
int CountUp(void *arg)
{
    auto *p = static_cast<std::pair<SysMutex *, int> *>(arg);
    for (int i = 0; i < 10000; i++) {
        ScopedMutex lock(p->first);
        p->second++;
    }
    return 0;
}

TEST(Threads, MutexExcludesAndJoinWaits)
{
    std::pair<SysMutex *, int> shared{Sys_CreateMutex(), 0};
    ASSERT_NE(shared.first, nullptr);
    SysThread *threads[4];
    for (auto &t : threads)
        t = Sys_CreateThread("count", CountUp, &shared, 0, 0);
    for (auto &t : threads) {
        ASSERT_NE(t, nullptr);
        Sys_WaitOnThread(t);
    }
    // Four threads of 10000 steps each. Reading without the lock is fine here because all four
    // have been waited for.
    EXPECT_EQ(shared.second, 40000);
    EXPECT_EQ(Sys_LockMutex(shared.first), 1);
    EXPECT_EQ(Sys_UnlockMutex(shared.first), 1);
    Sys_DestroyMutex(shared.first);
}

TEST(Fds, KeptAboveStandardStreamsAndCloseOnExec)
{
    // A host that closed its standard input: the next descriptor would be 0.
    int saved = dup(0);
    close(0);
    int p[2] = {-1, -1};
    ASSERT_EQ(Sys_Pipe(p), 0);
    // Standard input is put back before the checks, so the rest of the process has it again
    // whatever they find.
    dup2(saved, 0);
    close(saved);
    for (int fd : p) {
        EXPECT_GE(fd, 3);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
}

// Raised inside a signal handler and read by the test thread, hence atomic.
std::atomic<int> usr1s{0};

void CountUsr1(int)
{
    usr1s++;
}

TEST(Fds, WriteAllRetriesAnInterruptedWriteAndFinishes)
{
    int p[2];
    ASSERT_EQ(Sys_Pipe(p), 0);
    // A full pipe: the next write sleeps with nothing written, so a signal
    // interrupts it whole.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    size_t filled = 0;
    // The pipe doesn't block here, so the loop ends when write fails on a full pipe. filled
    // remembers how many filler bytes lie ahead of the real data; with Linux's usual 64 KiB pipe
    // that is sixteen writes, 65536 bytes.
    for (ssize_t n; (n = write(p[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<size_t>(n);
    // Clearing the flags makes the pipe block again, so the writer thread sleeps instead of
    // getting EAGAIN.
    fcntl(p[1], F_SETFL, 0);

    struct sigaction count = {}, old;
    count.sa_handler = CountUsr1; // no SA_RESTART: the write fails with EINTR
    sigemptyset(&count.sa_mask);
    sigaction(SIGUSR1, &count, &old);
    // 256 KiB is more than a pipe normally holds, so even after the interruption the data can't go
    // through in one piece. The pattern 0, 7, 14 and so on runs through all 256 byte values before
    // it repeats, so shifted data shows up.
    std::string data(256 * 1024, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool wrote = false;
    pthread_t writer{};
    std::thread t([&] {
        // Stored before tid on purpose: once the test thread sees a nonzero tid, writer is set too
        // and can be used for pthread_kill.
        writer = pthread_self();
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        wrote = Sys_WriteAll(p[1], data.data(), data.size());
        done = true;
    });
    // State S for this one thread means it is blocked in the write. A tid of 0 means the thread
    // hasn't started yet.
    auto sleeps = [&] {
        return tid && vyrtest::ProcessState("self/task/" + std::to_string(tid)) == 'S';
    };
    ASSERT_TRUE(vyrtest::WaitFor(sleeps));
    // Aimed at the writer thread alone. A signal sent to the whole process could be handled by
    // another thread and leave the write undisturbed.
    pthread_kill(writer, SIGUSR1);
    // Nothing is read from the pipe until the handler has run, since a read would make room and
    // let the write go on before the interruption.
    EXPECT_TRUE(vyrtest::WaitFor([] { return usr1s == 1; }));

    // Everything the pipe gets, until the writer has returned and no more
    // comes.
    std::string got;
    char piece[65536];
    // Ends when the expected number of bytes has arrived, or when the pipe stays empty for 10 ms
    // and the writer has returned or ten seconds are over.
    for (int64_t until = Sys_NowMs() + 10000; got.size() < filled + data.size();) {
        pollfd readable{p[0], POLLIN, 0};
        if (poll(&readable, 1, 10) > 0) {
            ssize_t n = read(p[0], piece, sizeof piece);
            if (n > 0)
                got.append(piece, static_cast<size_t>(n));
        } else if (done || Sys_NowMs() > until) {
            break;
        }
    }
    t.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(wrote);
    ASSERT_EQ(got.size(), filled + data.size());
    // The filler went in first, so the comparison starts behind it.
    EXPECT_TRUE(got.compare(filled, data.size(), data) == 0) << "every byte once, in order";
    close(p[0]);
    close(p[1]);

    // Linux fails every write to this device with ENOSPC, which gives an error that retrying can't
    // cure.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(Sys_WriteAll(full, "x", 1)) << "a failing write ends it";
    close(full);
}

// One hexadecimal mask line ("SigBlk:", "SigIgn:") or number line
// ("NSpgid:") of a process's status.
unsigned long long StatusField(pid_t pid, const std::string &name)
{
    std::string status = vyrtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    // The newline in front ties the name to the start of a line, so it can't match in the middle
    // of another one.
    size_t at = status.find("\n" + name);
    // All bits set stands for a missing field, so the checks that expect 0 or a process id fail
    // instead of passing by accident.
    if (at == std::string::npos)
        return ~0ull;
    // Signal masks are hexadecimal. A mask ending in 0200 is bit 9, which is signal 10, since
    // signal n uses bit n - 1.
    int base = name.rfind("Sig", 0) == 0 ? 16 : 10;
    return std::strtoull(status.c_str() + at + 1 + name.size(), nullptr, base);
}

// A child that reads its input to the end and copies it to its output.
struct Cat {
    // If a pipe can't be made, pid and err keep their -1 and the tests' own assertions catch it.
    Cat()
    {
        if (Sys_Pipe(in) != 0 || Sys_Pipe(out) != 0)
            return;
        char *argv[] = {const_cast<char *>("/bin/cat"), nullptr};
        err = Sys_Spawn(argv, in[0], out[1], &pid);
        // These ends now belong to the child. If the parent kept out[1], reading out[0] would
        // never reach end of file.
        close(in[0]);
        close(out[1]);
    }
    ~Cat()
    {
        close(in[1]);
        close(out[0]);
        // pid keeps its value after a test has reaped the child, so the state is looked up first
        // and an id with no process behind it gets no signal.
        if (pid > 0 && vyrtest::ProcessState(std::to_string(pid))) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    pid_t pid = -1;
    int err = -1;
};

TEST(Process, SpawnGivesThePipesAGroupAndCleanSignals)
{
    // The calling thread blocks one signal and the process ignores another:
    // the child gets neither.
    sigset_t usr1, oldmask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldmask);
    struct sigaction ignore = {}, oldusr2;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &oldusr2);
    // The child is started while both signal settings are in force, and they are undone right
    // after it, so they cover little more than the spawn.
    Cat cat;
    pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);
    sigaction(SIGUSR2, &oldusr2, nullptr);
    ASSERT_EQ(cat.err, 0);
    ASSERT_GT(cat.pid, 0);

    EXPECT_EQ(StatusField(cat.pid, "NSpgid:"), static_cast<unsigned long long>(cat.pid))
        << "it leads a group of its own";
    EXPECT_EQ(StatusField(cat.pid, "SigBlk:"), 0u);
    EXPECT_EQ(StatusField(cat.pid, "SigIgn:") & (1ull << (SIGUSR2 - 1)), 0u);

    ASSERT_TRUE(Sys_WriteAll(cat.in[1], "through the pipes\n", 18));
    // Closing the only write end is what lets cat finish. The -1 stops the destructor from closing
    // a number that may have been reused by then.
    close(cat.in[1]);
    cat.in[1] = -1;
    std::string got;
    char piece[64];
    for (ssize_t n; (n = read(cat.out[0], piece, sizeof piece)) > 0;)
        got.append(piece, static_cast<size_t>(n));
    EXPECT_EQ(got, "through the pipes\n") << "standard input and output are the two pipes";
    EXPECT_TRUE(Sys_WaitProcessEnd(cat.pid, -1, Sys_NowMs() + 10000));
    Sys_ReapProcess(cat.pid);
}

TEST(Process, AProgramThatCannotBeExecutedLeavesNoChild)
{
    int in[2], out[2];
    ASSERT_EQ(Sys_Pipe(in), 0);
    ASSERT_EQ(Sys_Pipe(out), 0);
    char *argv[] = {const_cast<char *>("/nonexistent/engine"), nullptr};
    // An arbitrary value that must survive, to show that a failed spawn leaves the caller's
    // variable alone.
    pid_t pid = 12345;
    int err = Sys_Spawn(argv, in[0], out[1], &pid);
    EXPECT_NE(err, 0);
    // These two would point to a shortage of resources, not to a program that can't be run.
    EXPECT_NE(err, EAGAIN);
    EXPECT_NE(err, ENOMEM);
    EXPECT_EQ(pid, 12345) << "no id is stored";
    EXPECT_TRUE(vyrtest::Children().empty());
    for (int fd : {in[0], in[1], out[0], out[1]})
        close(fd);
}

TEST(Process, WaitingForTheEndKeepsItsDeadlineAndLeavesTheChildToReap)
{
    for (bool usepidfd : {true, false}) {
        SCOPED_TRACE(usepidfd ? "with a pidfd" : "looking every 5 ms");
        Cat cat; // waits for input that never comes
        ASSERT_GT(cat.pid, 0);
        int pidfd = usepidfd ? Sys_OpenPidfd(cat.pid) : -1;
        if (usepidfd) {
            ASSERT_GE(pidfd, SYS_FIRST_OWN_FD);
            EXPECT_TRUE(fcntl(pidfd, F_GETFD) & FD_CLOEXEC);
        }
        EXPECT_FALSE(Sys_ProcessEnded(cat.pid));
        int64_t start = Sys_NowMs();
        // The deadline is a point in time on the Sys_NowMs clock, not a duration. The child is
        // still waiting for input, so the full 50 ms must pass.
        EXPECT_FALSE(Sys_WaitProcessEnd(cat.pid, pidfd, start + 50));
        EXPECT_GE(Sys_NowMs() - start, 50);

        Sys_SignalGroup(cat.pid, SIGKILL);
        EXPECT_TRUE(Sys_WaitProcessEnd(cat.pid, pidfd, Sys_NowMs() + 10000));
        EXPECT_TRUE(Sys_ProcessEnded(cat.pid));
        // State Z is a zombie: the process has ended but its id is still taken until
        // Sys_ReapProcess collects it.
        EXPECT_EQ(vyrtest::ProcessState(std::to_string(cat.pid)), 'Z') << "not reaped yet";
        Sys_ReapProcess(cat.pid);
        EXPECT_EQ(vyrtest::ProcessState(std::to_string(cat.pid)), 0) << "reaped";
        if (pidfd >= 0)
            close(pidfd);
    }
}

TEST(Process, AChildReapedElsewhereCountsAsEnded)
{
    Cat cat;
    ASSERT_GT(cat.pid, 0);
    close(cat.in[1]);
    cat.in[1] = -1;
    ASSERT_EQ(waitpid(cat.pid, nullptr, 0), cat.pid); // as a host that reaps every child
    EXPECT_TRUE(Sys_ProcessEnded(cat.pid));
    EXPECT_TRUE(Sys_WaitProcessEnd(cat.pid, -1, Sys_NowMs() + 10000));
    Sys_ReapProcess(cat.pid); // returns: nothing left to reap
}

std::atomic<int> conts{0};

void CountCont(int)
{
    conts++;
}

TEST(Process, TheSignalReachesTheWholeGroupAndNoOtherProcess)
{
    int in[2], out[2];
    ASSERT_EQ(Sys_Pipe(in), 0);
    ASSERT_EQ(Sys_Pipe(out), 0);
    // The child starts a helper of its own and says its id.
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>("sleep 30 & echo $!; wait"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(Sys_Spawn(argv, in[0], out[1], &pid), 0);
    close(in[0]);
    close(out[1]);
    std::string line;
    char c;
    // Read byte by byte, so it stops at the newline. The shell stays in wait and holds the pipe
    // open, so waiting for end of file would hang.
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    pid_t helper = std::atoi(line.c_str());
    ASSERT_GT(helper, 0) << line;

    Sys_SignalGroup(pid, SIGTERM);
    EXPECT_TRUE(Sys_WaitProcessEnd(pid, -1, Sys_NowMs() + 10000));
    Sys_ReapProcess(pid);
    // The helper was the shell's child, so this process can't wait for it. Whether it vanishes or
    // stays a zombie depends on the process that inherits it, and both count as ended.
    EXPECT_TRUE(vyrtest::WaitFor([&] {
        char state = vyrtest::ProcessState(std::to_string(helper));
        return state == 0 || state == 'Z';
    })) << "the helper in the group got it too";
    close(in[1]);
    close(out[0]);

    // Ids of no child: no signal goes anywhere (0 would be this process's
    // own group).
    struct sigaction count = {}, old;
    count.sa_handler = CountCont;
    sigemptyset(&count.sa_mask);
    sigaction(SIGCONT, &count, &old);
    // SIGCONT does nothing to a process that is running, so a signal that did get out would only
    // raise the counter.
    Sys_SignalGroup(0, SIGCONT);
    Sys_SignalGroup(-1, SIGCONT);
    sigaction(SIGCONT, &old, nullptr);
    EXPECT_EQ(conts, 0);
}

TEST(Log, MessageIsCutTo255AndReachesFileAndStderr)
{
    std::string text(300, 'm');
    {
        vyrtest::StderrCapture err;
        Con_Printf("%s", text.c_str());
        EXPECT_EQ(err.Text(), text.substr(0, 255));
    }
    EXPECT_EQ(vyrtest::LogText(), text.substr(0, 255));
    struct stat st;
    ASSERT_EQ(stat(vyrtest::LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, RefusesPlantedLinkAndForeignFile)
{
    vyrtest::TempDir dir;
    const std::string target = dir / "target";
    const std::string link = dir / "log";
    vyrtest::WriteFile(target, "");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The messages go to the fallback file in this home instead.
    vyrtest::ScopedEnv home("HOME", dir.path.c_str());
    Con_SetLogFileForTests(link.c_str());
    {
        vyrtest::StderrCapture err;
        Con_Printf("secret\n");
        EXPECT_EQ(err.Text(), "secret\n") << "standard error still gets the message";
    }
    EXPECT_EQ(vyrtest::ReadFile(target), "") << "the link was followed";

    // A regular file that belongs to another user is skipped too.
    const std::string foreign = dir / "foreign";
    // Mode 0666 lets everyone write, so file permissions can't be the reason the messages stay
    // out.
    vyrtest::WriteFile(foreign, "", 0666);
    // Giving a file away needs root. For any other user this part is skipped.
    if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0) {
        Con_SetLogFileForTests(foreign.c_str());
        vyrtest::StderrCapture err;
        Con_Printf("secret\n");
        EXPECT_EQ(vyrtest::ReadFile(foreign), "");
    }
    // Points the log back at the usual test file, because the paths used above lie in a temporary
    // folder of this test.
    Con_SetLogFileForTests(vyrtest::LogPath().c_str());
}

TEST(Log, FileAppendsAcrossMessages)
{
    vyrtest::StderrCapture err;
    Con_Printf("one %d\n", 1);
    Con_Printf("two\n");
    EXPECT_EQ(vyrtest::LogText(), "one 1\ntwo\n");
}

} // namespace
