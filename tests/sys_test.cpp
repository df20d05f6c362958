// Threads, locks, descriptors and the log.
#include "log.h"
#include "support.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define VYR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VYR_TSAN 1
#endif
#endif

namespace {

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

int RecordStack(void *arg)
{
    static_cast<std::atomic<size_t> *>(arg)->store(StackOfThisThread());
    return 0;
}

TEST(Threads, StackRule)
{
    const struct {
        int requested;
        size_t want;
    } cases[] = {{0, 32768}, {1, 32768}, {16384, 32768}, {32767, 32768}, {32768, 32768},
                 {262144, 262144}};
    for (const auto &c : cases) {
        std::atomic<size_t> seen{0};
        void *t = Sys_CreateThread("test", RecordStack, &seen, 0, c.requested);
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

int CountUp(void *arg)
{
    auto *p = static_cast<std::pair<void *, int> *>(arg);
    for (int i = 0; i < 10000; i++) {
        ScopedMutex lock(p->first);
        p->second++;
    }
    return 0;
}

TEST(Threads, MutexExcludesAndJoinWaits)
{
    std::pair<void *, int> shared{Sys_CreateMutex(), 0};
    ASSERT_NE(shared.first, nullptr);
    void *threads[4];
    for (auto &t : threads)
        t = Sys_CreateThread("count", CountUp, &shared, 0, 0);
    for (auto &t : threads) {
        ASSERT_NE(t, nullptr);
        Sys_WaitOnThread(t);
    }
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
    dup2(saved, 0);
    close(saved);
    for (int fd : p) {
        EXPECT_GE(fd, 3);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
    }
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
    vyrtest::WriteFile(foreign, "", 0666);
    if (geteuid() == 0 && chown(foreign.c_str(), 65534, 65534) == 0) {
        Con_SetLogFileForTests(foreign.c_str());
        vyrtest::StderrCapture err;
        Con_Printf("secret\n");
        EXPECT_EQ(vyrtest::ReadFile(foreign), "");
    }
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
