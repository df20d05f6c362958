// The engine install on a real small disk: a per-user folder that is a tmpfs
// of 256 KiB, one whose inodes run out, and one that turns read-only while
// the download runs. Nothing is promoted, no file is left, the space comes
// back, and a working engine stays and starts.
//
// Mounting needs privilege: without it these tests skip, and the file-size
// limit cases of engineupdate_tests stand in for a full disk.
#include "download_support.h"
#include "engineloc.h"
#include "engineupdate.h"
#include "fault_support.h"
#include "launch_support.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::FolderEntries;
using vyrtest::EngineSourceEnv;
using vyrtest::FetchEngineOnly;
using vyrtest::ScopedEnv;
using vyrtest::ScriptServer;
using vyrtest::Sha256;
using vyrtest::SlowServer;
using vyrtest::TestContext;

std::string Response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

constexpr const char *NOEXEC =
    "Engine download failed. Your home folder does not allow programs to run.";

// The working engine a test places, as PlaceTestEngine writes it.
std::string PlaceWorkingEngine(const std::string &path)
{
    vyrtest::PlaceTestEngine(path);
    return vyrtest::ReadFile(path);
}

int Mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A tmpfs mounted on a folder for the test's scope, unmounted at the end
// (lazily, so a file still open cannot keep it).
struct TmpfsMount {
    TmpfsMount(const std::string &where, const std::string &options, unsigned long flags = 0)
        : path(where)
    {
        unsigned long all = MS_NOSUID | MS_NODEV | flags;
        if (mount("tmpfs", path.c_str(), "tmpfs", all, options.c_str()) == 0)
            mounted = true;
        else
            error = std::string("mount -t tmpfs -o ") + options + ": " + std::strerror(errno);
    }
    ~TmpfsMount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    bool ReadOnly()
    {
        return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     nullptr) == 0;
    }
    uint64_t FreeBytes() const
    {
        struct statvfs st;
        return statvfs(path.c_str(), &st) == 0 ? uint64_t(st.f_bavail) * st.f_frsize : 0;
    }
    std::string path;
    bool mounted = false;
    std::string error;
};

#define MOUNT_OR_SKIP(disk)                                                                    \
    if (!(disk).mounted)                                                                       \
    GTEST_SKIP() << "cannot mount a small filesystem here (" << (disk).error                   \
                 << "); engineupdate_tests covers a full disk with RLIMIT_FSIZE"

// What the process holds before a test; compared at its end. A sanitizer's
// runtime starts a thread of its own at the first thread created, so one is
// created first.
struct Holdings {
    Holdings()
    {
        std::thread([] {}).join();
        fds = vyrtest::OpenFds();
        threads = vyrtest::ThreadCount();
    }
    void ExpectSame()
    {
        EXPECT_TRUE(vyrtest::NoChildren());
        EXPECT_EQ(vyrtest::OpenFds(), fds);
        EXPECT_TRUE(vyrtest::WaitFor([&] { return vyrtest::ThreadCount() == threads; }, 5));
    }
    std::set<int> fds;
    int threads = 0;
};

// A session against a server that sends the test engine, run to its end
// before check looks at it; the release is prompt and nothing is left.
void RunToItsEnd(
    const std::function<void(ScriptServer &, TestContext &, const std::string &)> &check)
{
    const std::string engine = vyrtest::ReadFile(VYR_TESTENGINE);
    vyrtest::StderrCapture err;
    Holdings before;
    {
        ScriptServer server([&](int fd, int, const std::string &) {
            return vyrtest::SendAll(fd, Response(engine));
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(engine));
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30));
        check(server, t, engine);
        EXPECT_LT(t.Release(), 1.5);
    }
    before.ExpectSame();
}

// Bodies around the free space of the disk: what fits is installed whole
// with the bits 0500, what does not leaves no file and all the space.
TEST(SmallDisk, BodiesAroundTheFreeSpace)
{
    EngineHome home(false);
    TmpfsMount disk(home.Folder(), "size=256k,mode=0700");
    MOUNT_OR_SKIP(disk);
    vyrtest::StderrCapture err;
    Holdings before;
    const uint64_t free = disk.FreeBytes();
    ASSERT_GT(free, 64u * 1024);
    const struct {
        const char *name;
        uint64_t size;
        bool fits;
    } cases[] = {
        {"a page less than the free space", free - 4096, true},
        {"exactly the free space", free, true},
        {"one byte more than the free space", free + 1, false},
        {"four times the free space", 4 * free, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.size, 'e');
        for (size_t i = 0; i < body.size(); i += 4099)
            body[i] = static_cast<char>(i);
        ScriptServer server([&](int fd, int, const std::string &) {
            return vyrtest::SendAll(fd, Response(body));
        });
        EngineSourceEnv source(server.Url("/engine"), Sha256(body));
        DlStatus status = FetchEngineOnly();
        if (c.fits) {
            EXPECT_EQ(status, DS_DONE);
            EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"});
            EXPECT_EQ(vyrtest::ReadFile(home.Pending()) == body, true) << "the whole body";
            EXPECT_EQ(Mode(home.Pending()), 0500);
            chmod(home.Pending().c_str(), 0700);
            unlink(home.Pending().c_str());
        } else {
            EXPECT_EQ(status, DS_FAILED);
            EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << "no partial or temporary file";
            EXPECT_NE(vyrtest::LogText().find("Writing the engine failed after"),
                      std::string::npos);
        }
        EXPECT_EQ(disk.FreeBytes(), free) << "the space came back";
        err.Text();
    }
    before.ExpectSame();
}

// The disk fills while the engine is written; a working engine placed while
// the download ran stays, and the next start runs it.
TEST(SmallDisk, FullDiskDuringTheInstallKeepsTheWorkingEngine)
{
    EngineHome home(false);
    TmpfsMount disk(home.Folder(), "size=256k,mode=0700");
    MOUNT_OR_SKIP(disk);
    ScopedEnv out("VYRTE_OUT", "status old engine\\n");
    vyrtest::StderrCapture err;
    Holdings before;
    {
        SlowServer server;
        const std::string body(1 << 20, 'e');
        EngineSourceEnv source(server.Url(), Sha256(body));
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("Download pending. Reqeusting file.")) << t.Status();
        const std::string working = PlaceWorkingEngine(home.Current());
        ASSERT_NE(working, "");
        const uint64_t free = disk.FreeBytes();
        server.Send(Response(body));
        server.Close();
        ASSERT_TRUE(t.WaitEnded(30));
        EXPECT_EQ(t.Status(), "Engine download failed. There is no room for the engine in your "
                              "home folder.");
        std::vector<std::string> seen = t.Seen();
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "Download completed!"), seen.end());
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"curtestgl"});
        EXPECT_EQ(vyrtest::ReadFile(home.Current()), working) << "the working engine is untouched";
        EXPECT_EQ(disk.FreeBytes(), free) << "the partial file was removed";
        EXPECT_NE(vyrtest::LogText().find("Writing the engine failed after"), std::string::npos);

        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("old engine")) << t.Status();
        EXPECT_EQ(home.Recorded("pid ").size(), 1u);
        EXPECT_LT(t.Release(), 1.5);
    }
    before.ExpectSame();
}

// No inode is left: not even the temporary file can be made.
TEST(SmallDisk, NoInodeLeftCreatesNothing)
{
    EngineHome home(false);
    TmpfsMount disk(home.Folder(), "size=256k,nr_inodes=16,mode=0700");
    MOUNT_OR_SKIP(disk);
    int fillers = 0;
    for (;; fillers++) {
        int fd = open((home.Folder() + "filler" + std::to_string(fillers)).c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            break;
        close(fd);
    }
    ASSERT_EQ(errno, ENOSPC);
    const std::vector<std::string> filled = FolderEntries(home.Folder());
    const std::string body = "engine";
    vyrtest::StderrCapture err;
    Holdings before;
    auto server = std::make_unique<ScriptServer>([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(body));
    });
    EngineSourceEnv source(server->Url("/engine"), Sha256(body));
    EXPECT_EQ(FetchEngineOnly(), DS_FAILED);
    EXPECT_EQ(FolderEntries(home.Folder()), filled);
    EXPECT_NE(vyrtest::LogText().find("Cannot create a file in the engine folder: " +
                                      std::string(std::strerror(ENOSPC))),
              std::string::npos);
    // The server's side of the connection may still be open after the
    // download has ended; it is closed once the server is gone.
    server.reset();
    before.ExpectSame();
}

// The per-user folder cannot be written (a read-only filesystem, so that
// even root is refused; without the right to mount, a folder of mode 0500):
// the download fails at once, before any connection, with the real error in
// the log. (A folder cannot turn read-only while the partial file is open
// for writing in it: the kernel refuses that remount.)
TEST(SmallDisk, ReadOnlyFolderFailsTheDownloadBeforeAnyByte)
{
    EngineHome home(false);
    TmpfsMount disk(home.Folder(), "size=256k,mode=0700");
    if (!disk.mounted && geteuid() == 0)
        GTEST_SKIP() << "root cannot be refused by a folder's mode, and " << disk.error;
    if (disk.mounted)
        ASSERT_TRUE(disk.ReadOnly()) << std::strerror(errno);
    else
        ASSERT_EQ(chmod(home.Folder().c_str(), 0500), 0);
    RunToItsEnd([&](ScriptServer &server, TestContext &t, const std::string &) {
        EXPECT_EQ(t.Status(), "Engine download failed. Your home folder cannot be written.");
        EXPECT_EQ(server.Connections(), 0) << "no byte fetched for a folder that takes none";
        EXPECT_TRUE(FolderEntries(home.Folder()).empty());
        EXPECT_NE(vyrtest::LogText().find("Cannot create a file in the engine folder: " +
                                          std::string(std::strerror(disk.mounted ? EROFS
                                                                                 : EACCES))),
                  std::string::npos);
    });
}

// A per-user folder on a file system mounted noexec: the engine downloads
// and passes its digest, but cannot run; the session says why, exec's error
// is logged, and ended says no engine ran.
TEST(SmallDisk, AFolderMountedNoexecSaysSoAndNoEngineRuns)
{
    EngineHome home(false);
    TmpfsMount disk(home.Folder(), "size=4m,mode=0700", MS_NOEXEC);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a noexec filesystem here (" << disk.error << ")";
    RunToItsEnd([&](ScriptServer &server, TestContext &t, const std::string &engine) {
        EXPECT_EQ(t.Status(), NOEXEC);
        EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_DOWNLOAD_FAILED);
        EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine) << "downloaded and installed";
        EXPECT_TRUE(home.Recorded("pid ").empty()) << "no engine ran";
        const std::string line = "execv failed: " + home.Current() + ": " + std::strerror(EACCES) +
                                 ": its folder is mounted noexec\n";
        EXPECT_NE(vyrtest::LogText().find(line), std::string::npos);
        // A later start says it again, with nothing fetched.
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(vyrtest::WaitFor([&] { return t.ctx->running.load() == 0; }, 10));
        EXPECT_EQ(t.Status(), NOEXEC);
        EXPECT_EQ(server.Connections(), 1);
    });
}

} // namespace
