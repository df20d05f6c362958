// What the library keeps per user, at the system layer: the home folder
// (HOME or the password database), lock files that one user's processes
// take in turn, and latches that wake every waiter at once.
#include "support.h"
#include "sys_home.h"
#include "sys_latch.h"
#include "sys_lockfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::ScopedEnv;

std::string PasswdHome()
{
    // The entry sits in static storage that a later getpwuid call may overwrite, so the folder is
    // copied into the returned string. A missing entry or a null folder both give the empty
    // string.
    passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

struct HomeResult {
    int found = 0;
    std::string folder;
    std::string why;
};

HomeResult Home(int size = 1024)
{
    HomeResult r;
    // Both buffers start zeroed, so they read as empty strings when the call writes nothing into
    // them. The same size goes to the call below, which is how the truncation case limits the
    // output.
    std::vector<char> out(static_cast<size_t>(size)), why(256);
    r.found = Sys_HomeFolder(out.data(), size, why.data(), static_cast<int>(why.size()));
    r.folder = out.data();
    r.why = why.data();
    return r;
}

TEST(HomeFolder, HomeWhenAbsoluteElseThePasswordDatabase)
{
    const std::string own = PasswdHome();
    ASSERT_EQ(own.empty() ? '/' : own[0], '/') << "this user's own entry";
    const struct {
        const char *name;
        const char *home; // null: unset
        std::string want;
    } cases[] = {
        {"absolute HOME", "/home/someone", "/home/someone"},
        {"HOME of the root folder", "/", "/"},
        {"unset", nullptr, own},
        {"empty", "", own},
        {"relative", "some/where", own},
        {"dot", ".", own},
        {"tilde, which no shell expanded", "~/x", own},
    };
    for (const auto &c : cases) {
        ScopedEnv home("HOME", c.home);
        HomeResult r = Home();
        EXPECT_EQ(r.found, c.want.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(r.folder, c.want) << c.name;
        EXPECT_EQ(r.why, "") << c.name;
    }
    {
        ScopedEnv home("HOME", "/home/someone");
        // Size 8 leaves room for seven characters and the terminator, so the 13 characters of
        // /home/someone end after the first s.
        EXPECT_EQ(Home(8).folder, "/home/s") << "cut to size - 1 characters";
    }
}

// A user the password database does not know: a child process that takes a
// user id no entry has (root only) looks its home up.
TEST(HomeFolder, NoEntryAndNoUsableHomeSaysWhy)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can take a user id without a password entry";
    uid_t stranger = 54321;
    // Walks upward from the starting number until the password database has no entry, so the test
    // doesn't depend on which accounts this machine has.
    while (getpwuid(stranger))
        stranger++;
    const struct {
        const char *name;
        const char *home;
        std::string why;
    } cases[] = {
        {"unset", nullptr, "HOME is not set"},
        {"empty", "", "HOME is empty"},
        {"relative", "here", "HOME is not an absolute path"},
    };
    for (const auto &c : cases) {
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        pid_t pid = fork();
        // The child makes no test assertions. It sends its result back as text and leaves through
        // _exit, so the exit handlers and buffered output copied from the parent don't run a
        // second time.
        if (pid == 0) {
            close(report[0]);
            if (c.home)
                setenv("HOME", c.home, 1);
            else
                unsetenv("HOME");
            std::string text = "setuid failed";
            // When root calls setuid, the real, effective and saved ids all change and can't be
            // taken back, which is why the lookup runs in a child.
            if (setuid(stranger) == 0) {
                HomeResult r = Home();
                text = std::to_string(r.found) + "|" + r.folder + "|" + r.why;
            }
            ssize_t ignored = write(report[1], text.data(), text.size());
            (void)ignored;
            _exit(0);
        }
        // The parent must drop its own write end, or the read loop below would never see end of
        // file.
        close(report[1]);
        std::string got;
        char buf[512];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        close(report[0]);
        waitpid(pid, nullptr, 0);
        // Found is 0 and the folder is empty, so the two bars stand side by side, as in "0||HOME
        // is not set, and the password database has ...".
        EXPECT_EQ(got, "0||" + c.why + ", and the password database has no entry for user id " +
                           std::to_string(stranger))
            << c.name;
    }
}

// Members initialise in declaration order, so dir has to stay above path, which is built from it.
struct LockFolder {
    vyrtest::TempDir dir;
    std::string path = dir / "download.lock";
};

TEST(LockFile, OneHolderAtATimeAndTheFileGoesWithIt)
{
    LockFolder f;
    int a = Sys_TryLockFile(f.path.c_str());
    ASSERT_GE(a, 3) << std::strerror(errno);
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Taken while the first lock is held, so the set already contains a's descriptor and only a
    // leak from the busy attempt can change it.
    std::set<int> before = vyrtest::OpenFds();
    // The same process asks twice on purpose: a lock owned by the process as a whole, as with
    // fcntl's F_SETLK, would be granted again here.
    EXPECT_EQ(Sys_TryLockFile(f.path.c_str()), SYS_LOCK_BUSY) << "a second open is another holder";
    EXPECT_EQ(vyrtest::OpenFds(), before) << "a busy answer leaves nothing open";

    Sys_UnlockFile(f.path.c_str(), a);
    EXPECT_NE(stat(f.path.c_str(), &st), 0) << "no lock file is left behind";
    int b = Sys_TryLockFile(f.path.c_str());
    EXPECT_GE(b, 3) << "free once let go";
    Sys_UnlockFile(f.path.c_str(), b);
    Sys_UnlockFile(f.path.c_str(), -1); // nothing
}

TEST(LockFile, AHolderThatDiesFreesTheLock)
{
    LockFolder f;
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = Sys_TryLockFile(f.path.c_str());
        char c = fd >= 0 ? 'y' : 'n';
        ssize_t ignored = write(ready[1], &c, 1);
        (void)ignored;
        // Keeps the child alive with the lock held. SIGKILL then ends it without any cleanup code,
        // so only the kernel closing its descriptors can free the lock.
        pause();
        _exit(0);
    }
    // With the parent's copy closed, a child that dies before writing makes the read below return
    // 0 instead of blocking.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(Sys_TryLockFile(f.path.c_str()), SYS_LOCK_BUSY) << "held by another process";
    kill(pid, SIGKILL);
    // A process that can be waited for has already had its descriptors closed, so the next attempt
    // doesn't race with the dying holder.
    waitpid(pid, nullptr, 0);
    int fd = Sys_TryLockFile(f.path.c_str());
    EXPECT_GE(fd, 3) << "the dead holder's file is taken over";
    Sys_UnlockFile(f.path.c_str(), fd);
}

TEST(LockFile, AFileThatCannotBeMadeIsAnError)
{
    LockFolder f;
    const std::string missing = f.dir / "no/such/folder/download.lock";
    // Cleared first, so the ENOENT checked below can't be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(Sys_TryLockFile(missing.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(symlink("/dev/null", f.path.c_str()), 0);
    EXPECT_EQ(Sys_TryLockFile(f.path.c_str()), -1) << "a planted link is not followed";
    EXPECT_EQ(errno, ELOOP);
}

TEST(Latch, SettingWakesEveryWaiterAndStaysSet)
{
    SysLatch *latch = Sys_CreateLatch();
    ASSERT_NE(latch, nullptr);
    EXPECT_GE(Sys_LatchFd(latch), 3);
    EXPECT_TRUE(fcntl(Sys_LatchFd(latch), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(Sys_LatchIsSet(latch));

    constexpr int WAITERS = 6;
    std::atomic<int> woken{0}, waiting{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; i++) {
        // The reference is taken before the thread starts, not inside it, and each thread gives
        // back its own.
        SysLatch *held = Sys_HoldLatch(latch);
        threads.emplace_back([held, &woken, &waiting] {
            pollfd p{Sys_LatchFd(held), POLLIN, 0};
            waiting++;
            if (poll(&p, 1, 10000) == 1 && Sys_LatchIsSet(held))
                woken++;
            Sys_ReleaseLatch(held);
        });
    }
    // The counter rises just before poll, so some threads may not be asleep yet. They still pass,
    // because a latch that is already set makes poll return at once.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return waiting.load() == WAITERS; }));
    EXPECT_EQ(woken.load(), 0) << "nobody wakes before it is set";
    Sys_SetLatch(latch);
    Sys_SetLatch(latch); // a second time changes nothing
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(woken.load(), WAITERS);
    pollfd p{Sys_LatchFd(latch), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "still set for a waiter that comes late";

    // The number is read before the release, since the latch can't be asked afterwards. The six
    // waiters have given their references back, so this release is the last.
    int fd = Sys_LatchFd(latch);
    Sys_ReleaseLatch(latch);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the last reference closed it";
    Sys_ReleaseLatch(nullptr);
}

} // namespace
