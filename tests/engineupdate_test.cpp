// The engine download and install, against real servers on loopback and the
// test engine as the engine that is downloaded.
#include "download_support.h"
#include "engineloc.h"
#include "engineupdate.h"
#include "httpclient.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::FolderEntries;
using vyrtest::EngineSourceEnv;
using vyrtest::FetchEngineOnly;
using vyrtest::NginxServer;
using vyrtest::ScopedEnv;
using vyrtest::ScriptServer;
using vyrtest::Sha256;
using vyrtest::SlowServer;
using vyrtest::TestContext;

// Reads the test engine from disk on the first call and hands out the same string afterwards, so
// each test compares against one unchanging set of bytes.
const std::string &EngineBytes()
{
    static const std::string bytes = vyrtest::ReadFile(VYR_TESTENGINE);
    return bytes;
}

// Returns the permission bits with set-id and sticky bits. A failed stat gives -1, which can't
// equal an expected mode such as 0500, so a missing file fails the comparison.
int Mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Builds a complete reply whose Content-Length is the body's real size: "abc" gives 3 and an empty
// body gives 0. Tests that need a cut or chunked body write their headers by hand instead.
std::string Response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST(EngineInstall, Settings)
{
    EngineSource source;
    {
        ScopedEnv url("VYR_ENGINE_URL", "http://example.invalid/e");
        ScopedEnv sha("VYR_ENGINE_SHA256", nullptr);
        Update_GetEngineSource(&source);
        EXPECT_STRNE(source.url, "http://example.invalid/e") << "one variable alone overrides nothing";
    }
    {
        ScopedEnv url("VYR_ENGINE_URL", "http://example.invalid/e");
        // Both variables are set now, so the address is taken even though the digest is refused.
        // "ABCD" breaks the rule twice, with four characters instead of 64 and capitals instead of
        // lowercase.
        ScopedEnv sha("VYR_ENGINE_SHA256", "ABCD");
        vyrtest::StderrCapture err;
        Update_GetEngineSource(&source);
        EXPECT_STREQ(source.url, "http://example.invalid/e");
        EXPECT_STREQ(source.sha256, "") << "a digest that is not 64 lowercase digits is none";
    }
    EXPECT_GT(source.maxbytes, 0u);
}

// One download with its expected outcome. The digest goes to the updater through the environment,
// and succeeds picks both the status to expect and which bytes the pending file must hold
// afterwards.
struct InstallCase {
    const char *name;
    std::string body;
    std::string digest;      // "" for none configured
    bool succeeds;
};

TEST(EngineInstall, OnlyTheExpectedBytesBecomeThePendingEngine)
{
    const std::string engine = EngineBytes();
    // The third row serves the engine plus one "x" under the plain engine's digest, so a single
    // extra byte must be enough to refuse it. The second row shows that an empty body is judged by
    // its digest like the others, not refused for its size.
    const std::vector<InstallCase> cases = {
        {"exact bytes", engine, Sha256(engine), true},
        {"empty body with the empty digest", "", Sha256(""), true},
        {"other bytes", engine + "x", Sha256(engine), false},
        {"no digest configured", engine, "", false},
    };
    for (const auto &c : cases) {
        EngineHome home(false);
        // A read-only pending file left from before does not stand in the way.
        vyrtest::WriteFile(home.Pending(), "old", 0500);
        ScriptServer server([&](int fd, int, const std::string &) {
            return vyrtest::SendAll(fd, Response(c.body));
        });
        EngineSourceEnv source(server.Url("/engine"), c.digest);
        vyrtest::StderrCapture err;
        EXPECT_EQ(FetchEngineOnly(), c.succeeds ? DS_DONE : DS_FAILED) << c.name;
        if (c.succeeds) {
            EXPECT_EQ(vyrtest::ReadFile(home.Pending()), c.body) << c.name;
            EXPECT_EQ(Mode(home.Pending()), 0500) << c.name;
        } else {
            EXPECT_EQ(vyrtest::ReadFile(home.Pending()), "old") << c.name << ": nothing written";
            EXPECT_NE(vyrtest::LogText().find("not installed"), std::string::npos) << c.name;
        }
        // Compares the whole listing instead of looking for a temporary name, so a leftover under
        // another name fails too. The pending file is there in both outcomes: new after a success,
        // the old one after a failure.
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"pendingtestgl.tmp"})
            << c.name << ": no temporary file left";
    }
}

// Sets HOME by hand because the home itself must be missing: just the top folder exists, and the
// download has to make "a\b", "c" and ".vyr" below it.
TEST(EngineInstall, CreatesMissingFoldersAndNeverRewritesThePath)
{
    vyrtest::TempDir top;
    // A backslash is an ordinary character of a folder name here.
    const std::string home = top / "a\\b/c";
    ScopedEnv envhome("HOME", home.c_str());
    Plug_GetFuncs(1);
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response("engine"));
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256("engine"));
    EXPECT_EQ(FetchEngineOnly(), DS_DONE);
    EXPECT_EQ(vyrtest::ReadFile(home + "/.vyr/pendingtestgl.tmp"), "engine");
    char path[PLUG_PATH_SIZE] = "";
    EXPECT_EQ(Plug_GetDownloadedName(path, sizeof path), 1) << "the lookup finds it where it landed";
    // The download landed as pendingtestgl.tmp, yet the lookup must answer with curtestgl, the
    // name an installed engine is run under.
    EXPECT_EQ(std::string(path), home + "/.vyr/curtestgl");
}

// Body and digest agree in both halves, so the bytes themselves give no reason to refuse the
// install. What fails is the folder in the first half and the writing in the second.
TEST(EngineInstall, UnwritableFolderAndFailedWritesLeaveNothing)
{
    const std::string body(1 << 20, 'e');
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(body));
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256(body));
    vyrtest::StderrCapture err;
    {
        // The per-user folder cannot be made: a file stands in its place.
        EngineHome home(false);
        // The folder has to go first, since a plain file can't take the name of an existing
        // folder. It is still empty here, which rmdir requires.
        rmdir(home.Folder().c_str());
        vyrtest::WriteFile(home.dir / ".vyr", "not a folder");
        EXPECT_EQ(FetchEngineOnly(), DS_FAILED);
        EXPECT_EQ(vyrtest::ReadFile(home.dir / ".vyr"), "not a folder");
    }
    {
        // Writes fail half-way: the file-size limit stands for a full disk.
        EngineHome home(false);
        // 64 KiB against a body of 1 MiB stops the file at a sixteenth of its size, well after the
        // first bytes are written.
        vyrtest::FileSizeLimit limit(64 * 1024);
        DlStatus status = FetchEngineOnly();
        // The status is kept in a variable so that the limit is gone before the checks run and may
        // print something.
        limit.Lift();
        EXPECT_EQ(status, DS_FAILED);
        EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << "no partial or temporary file";
    }
}

// The first number in statm is the process's whole address space in pages: 5000 pages of 4096
// bytes give 20480000. This is the quantity RLIMIT_AS restricts, so a limit can be set just above
// it.
long VmBytes()
{
    long pages = 0;
    std::sscanf(vyrtest::ReadFile("/proc/self/statm").c_str(), "%ld", &pages);
    return pages * sysconf(_SC_PAGESIZE);
}

TEST(EngineInstall, WorkerThatCannotStartLeavesNoRecord)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#endif
    EngineHome home(false);
    // The test starts no server for this address. What matters is whether a download record is
    // open, not how a download ends.
    EngineSourceEnv source("http://127.0.0.1:9/engine", Sha256(""));
    vyrtest::StderrCapture err;
    // With the address space nearly used up, no worker stack can be mapped.
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    // Lowers the soft limit alone: the hard one stays as it was, so an unprivileged process may
    // raise the soft one again. The spare 64 KiB leaves room for small allocations but not for a
    // thread stack, which usually takes megabytes.
    tight.rlim_cur = static_cast<rlim_t>(VmBytes() + 64 * 1024);
    {
        // The lock is taken before the limit drops, and the limit surrounds the one call that
        // should feel it. Left in force longer, it could make unrelated allocations in the process
        // fail.
        ScopedMutex lock(globalmutex);
        setrlimit(RLIMIT_AS, &tight);
        Update_BeginEngineDownload();
        setrlimit(RLIMIT_AS, &old);
    }
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open)
        << "closed again, so the next lookup retries";
    char path[PLUG_PATH_SIZE] = "";
    EXPECT_EQ(Plug_GetDownloadedName(path, sizeof path), 0);
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open) << "a lookup only looks";
    PlugHostHooks hooks = {nullptr, nullptr};
    PlugContext *ctx = Plug_CreateContext(&home, &hooks);
    char line[256] = "";
    // Still 0, as there is no engine to name yet, but unlike the plain lookup above this call
    // opens a download as a side effect.
    EXPECT_EQ(Plug_GenCommandlineString(ctx, line, sizeof line), 0);
    Plug_DestroyContext(ctx);
    EXPECT_TRUE(Update_GetEngineDownloadProgress().open)
        << "a host's command line with no engine began one";
}

// A start with no engine installed downloads it, installs it and runs it,
// with no second start. Each row serves the engine another way.
TEST(EngineDownloadEndToEnd, FromNginxThroughARedirectAndChunked)
{
    const std::string engine = EngineBytes();
    NginxServer nginx;
    if (!NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    // The files take about three seconds, so the session's once-a-second
    // polls show their progress whatever the engine's size.
    const std::string rate = std::to_string(engine.size() / 3 + 1);
    ASSERT_TRUE(nginx.Start("location = /moved { return 302 /files/engine; }\n"
                            "location /files/ { limit_rate " + rate + "; }"))
        << nginx.error;
    mkdir((nginx.Root() + "/files").c_str(), 0755);
    vyrtest::WriteFile(nginx.Root() + "/files/engine", engine);
    ScriptServer chunked([&](int fd, int, const std::string &) {
        std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        // Cuts the engine into chunks of 7000 bytes, each led by its size in hexadecimal. 16000
        // bytes would go out as 1b58, 1b58 and 7d0, and the chunk of size 0 after the loop ends
        // the body. No total length is announced.
        for (size_t at = 0; at < engine.size(); at += 7000) {
            std::string piece = engine.substr(at, 7000);
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            out += size + piece + "\r\n";
        }
        out += "0\r\n\r\n";
        return vyrtest::SendAll(fd, out);
    });
    const struct {
        const char *name;
        std::string url;
        bool slow; // the progress texts have time to show
    } sources[] = {{"plain file", nginx.Url("/files/engine"), true},
                   {"redirect", nginx.Url("/moved"), true},
                   {"chunked", chunked.Url("/engine"), false}};

    for (const auto &s : sources) {
        EngineHome home(false);
        EngineSourceEnv source(s.url, Sha256(engine));
        // The doubled backslash leaves a backslash and an "n" in the variable, not a line break.
        // Seeing "engine up" as the status is how the tests know that the engine itself is
        // running.
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        vyrtest::StderrCapture err;
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1) << s.name;
        ASSERT_TRUE(t.WaitStatus("engine up", 30)) << s.name << ": " << t.Status();

        std::vector<std::string> seen = t.Seen();
        if (s.slow) {
            // Serves as a sscanf format below: the engine's size is already filled in and %u is
            // left to read the byte count, so a result of 1 means a text with a count was shown.
            const std::string progress =
                "Download pending. At %u of " + std::to_string(engine.size()) + ".";
            bool pending = false, counted = false;
            for (const auto &text : seen) {
                unsigned got;
                // rfind with position 0 can match just at the start, which makes this a prefix
                // test. Both flags stay true once a text has set them.
                pending = pending || text.rfind("Download pending.", 0) == 0;
                counted = counted || std::sscanf(text.c_str(), progress.c_str(), &got) == 1;
            }
            EXPECT_TRUE(pending) << s.name;
            std::string shown;
            for (const auto &text : seen)
                shown += "\n  " + text;
            EXPECT_TRUE(counted) << s.name << ": no progress text among" << shown;
        }
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Download completed!"), seen.end()) << s.name;

        EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine) << s.name;
        EXPECT_EQ(Mode(home.Current()), 0500) << s.name;
        // The pending name must be gone as well: after the start the folder holds the engine under
        // its current name and nothing else.
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"curtestgl"}) << s.name;
        EXPECT_EQ(home.Recorded("arg "), (std::vector<std::string>{home.Current(), "-autoupdate",
                                                                   "-plugin", "-quake", "-usehome"}))
            << s.name;
        EXPECT_EQ(home.Recorded("pid ").size(), 1u) << s.name << ": one engine, one start";
    }
}

// Uses one context for both starts, so it also shows that a session ended by a failed download can
// be started again without making a new context.
TEST(EngineDownloadEndToEnd, NotFoundEndsTheSessionAndTheNextStartRetries)
{
    const std::string engine = EngineBytes();
    NginxServer nginx;
    if (!NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(nginx.Start("")) << nginx.error;
    EngineHome home(false);
    EngineSourceEnv source(nginx.Url("/engine"), Sha256(engine));
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitEnded(30));
    EXPECT_EQ(t.Status(), "Engine download failed. The server has no engine at its address.");
    EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << "nothing written";

    // The address set above now leads to a real file. Nothing else changes between the two starts,
    // so the second succeeds just because the server has the engine.
    vyrtest::WriteFile(nginx.Root() + "/engine", engine);
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
    // Counts over both starts: the failed one must not have run an engine.
    EXPECT_EQ(home.Recorded("pid ").size(), 1u);
}

// An install that fails while a working engine appeared meanwhile keeps that
// engine, and the session shows the failure instead of "Download completed!".
TEST(EngineDownloadEndToEnd, FailedInstallKeepsAWorkingEngine)
{
    const std::string engine = EngineBytes();
    for (bool writefails : {false, true}) {
        EngineHome home(false);
        SlowServer server;
        // Each pass fails for one reason. Without the write failure, "not it" is measured against
        // the engine's digest and refused. With it, the 1 MiB body matches its digest, so the disk
        // limit is what stops the install.
        const std::string body = writefails ? std::string(1 << 20, 'e') : std::string("not it");
        EngineSourceEnv source(server.Url(), Sha256(writefails ? body : engine));
        ScopedEnv out("VYRTE_OUT", "status old engine\\n");
        vyrtest::StderrCapture err;
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        // The engine may be placed just after the request is under way. Placed earlier, it would
        // be found by the start and there would be no download to fail.
        ASSERT_TRUE(t.WaitStatus("Download pending. Reqeusting file."));
        // A working engine, placed while the download runs.
        ASSERT_TRUE(vyrtest::PlaceTestEngine(home.Current()));

        // Set after the engine is placed, since placing it writes a file that the limit could cut
        // short. The optional lets one pass use the limit and the other do without.
        std::optional<vyrtest::FileSizeLimit> limit;
        if (writefails)
            limit.emplace(64 * 1024);
        server.Send(Response(body));
        server.Close();
        bool ended = t.WaitEnded(30);
        // Lifts the limit before the assertion, so that a failure report or the second start isn't
        // held to 64 KiB.
        limit.reset();
        ASSERT_TRUE(ended);
        // Other bytes are the server's engine, not the trusted one; a write
        // that fails (here past the file-size limit) is the disk's.
        EXPECT_EQ(t.Status(), writefails ? "Engine download failed. There is no room for the "
                                           "engine in your home folder."
                                         : "Engine download failed. The server's engine is not "
                                           "the one this plug-in trusts.");
        std::vector<std::string> seen = t.Seen();
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "Download completed!"), seen.end());
        EXPECT_EQ(FolderEntries(home.Folder()), std::vector<std::string>{"curtestgl"});
        // The download has no name of its own: its address stands in.
        if (writefails) {
            EXPECT_NE(vyrtest::LogText().find("Write error whilst downloading " + server.Url() +
                                              "\n"),
                      std::string::npos);
        }

        // The failed download must not stand in the way: this start runs the engine that was
        // placed by hand.
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("old engine")) << t.Status();
    }
}

TEST(EngineDownloadEndToEnd, SilentServerFailsTheDownload)
{
    // The body is cut by the silence and tried three more times (here after
    // 50, 100 and 200 ms), which the server, gone silent, never answers.
    HTTP_SetStallLimitsForTests(1000, 1000);
    HTTP_SetRetryWaitForTests(50);
    EngineHome home(false);
    SlowServer server;
    EngineSourceEnv source(server.Url(), Sha256(EngineBytes()));
    vyrtest::StderrCapture err;
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    // The session shows the download's state five times a second, and a
    // second of silence before the answer fails it too: the download itself
    // is waited on.
    ASSERT_TRUE(vyrtest::WaitFor([] {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        return p.open && p.status == DS_REQUESTING;
    }));
    // Promises 100000 bytes and sends four, then leaves the connection open, so the client sees
    // silence and not a closed connection. The headers carry no ETag or Last-Modified by which a
    // partial body could be resumed.
    server.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome");
    ASSERT_TRUE(t.WaitEnded(30));
    EXPECT_EQ(t.Status(), "Engine download failed. Try later, or fix internet connection.");
    EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << "no validator: nothing kept to go on from";
    HTTP_SetStallLimitsForTests(0, 0);
    HTTP_SetRetryWaitForTests(0);
}

// Both contexts start with no engine installed and must join the same download, while each still
// runs an engine process of its own: one connection, two pids.
TEST(EngineDownloadEndToEnd, TwoContextsShareOneDownload)
{
    const std::string engine = EngineBytes();
    EngineHome home(false);
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(engine));
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256(engine));
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    TestContext a(true), b(true);
    ASSERT_EQ(Plug_StartContext(a.ctx), 1);
    ASSERT_EQ(Plug_StartContext(b.ctx), 1);
    ASSERT_TRUE(a.WaitStatus("engine up", 30)) << a.Status();
    ASSERT_TRUE(b.WaitStatus("engine up", 30)) << b.Status();
    EXPECT_EQ(server.Connections(), 1) << "one download for both";
    EXPECT_EQ(home.Recorded("pid ").size(), 2u);
    std::string log = vyrtest::LogText();
    // The first and last places of the word are the same, which rules out a second "downloading"
    // message in the log.
    EXPECT_EQ(log.find("downloading"), log.rfind("downloading"));
}

TEST(EngineDownloadEndToEnd, StopAndReleaseWhileWaitingStartNoEngine)
{
    const std::string engine = EngineBytes();
    EngineHome home(false);
    SlowServer server;
    EngineSourceEnv source(server.Url(), Sha256(engine));
    vyrtest::StderrCapture err;
    // On the heap so that it can be released and deleted in the middle of the test, while b lives
    // on to the end.
    auto *a = new TestContext(true);
    TestContext b(true);
    ASSERT_EQ(Plug_StartContext(a->ctx), 1);
    ASSERT_EQ(Plug_StartContext(b.ctx), 1);
    ASSERT_TRUE(a->WaitStatus("Download pending. Reqeusting file."));
    ASSERT_TRUE(b.WaitStatus("Download pending. Reqeusting file."));

    // The server hasn't answered yet and won't until told to, so a stop or release that waited for
    // the download would run past the second allowed here.
    double began = vyrtest::Now();
    Plug_StopContext(b.ctx, 1);
    EXPECT_LT(vyrtest::Now() - began, 1.0) << "a stop that waits";
    EXPECT_EQ(b.ctx->running, 0);
    EXPECT_LT(a->Release(), 1.0) << "a release";
    delete a;

    // The shared download goes on and installs; nobody runs it.
    server.Send(Response(engine));
    server.Close();
    ASSERT_TRUE(vyrtest::WaitFor([] { return Update_GetEngineDownloadProgress().finished; }, 30));
    // Finished is said once the install's verdict is in; the lookup takes
    // the files once the worker has ended too, a moment later.
    char path[PLUG_PATH_SIZE] = "";
    EXPECT_TRUE(vyrtest::WaitFor([&] { return Plug_GetDownloadedName(path, sizeof path) == 1; }))
        << "installed for the next start";
    EXPECT_TRUE(home.Recorded("pid ").empty()) << "no engine started for a stopped context";
}

} // namespace

namespace {

// Atomic because the test's thread opens the gate while the download's worker polls it.
std::atomic<bool> installgate;

// An install that takes as long as the test wants.
void SlowInstall(DlRecord *dl)
{
    while (!installgate.load())
        usleep(1000);
    if (VfsFile *f = dl->file) {
        dl->file = nullptr;
        f->Close(f);
    }
}

// Builds the download by hand so that SlowInstall can be its last step, then hands it to the
// updater as if the updater had begun it.
TEST(EngineDownloadEndToEnd, AnInstallInProgressHoldsUpNoStartAndNoStop)
{
    EngineHome home(false);
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response("abc"));
    });
    // Has to be closed before the worker starts, or the install could be over before the test
    // looks at it.
    installgate = false;
    DlRecord *dl = DL_Create(server.Url("/engine").c_str());
    ASSERT_NE(dl, nullptr);
    // The body goes into a pipe and not into the home folder, so no engine ever lands there. That
    // is why the lookups below answer 0 even after the install is over.
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), SlowInstall), 1);
    {
        ScopedMutex lock(globalmutex);
        Update_AdoptEngineDownload(dl);
    }
    // DS_DONE shows while SlowInstall is still held at the gate, so the status alone doesn't mean
    // that the worker has ended.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return dl->status == DS_DONE; }));

    // The transfer is done and the install runs: a lookup does not wait for it.
    double began = vyrtest::Now();
    char path[PLUG_PATH_SIZE] = "";
    EXPECT_EQ(Plug_GetDownloadedName(path, sizeof path), 0);
    EXPECT_LT(vyrtest::Now() - began, 0.5);

    // Nor does a waiting session, which a stop still ends at once.
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    began = vyrtest::Now();
    Plug_StopContext(t.ctx, 1);
    EXPECT_LT(vyrtest::Now() - began, 1.0);
    std::vector<std::string> seen = t.Seen();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "Download completed!"), seen.end())
        << "not complete while the install runs";

    installgate = true;
    // The last use of dl: the record stays open until the lookup below finds the worker ended and
    // closes it.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return DL_WorkerEnded(dl); }));
    EXPECT_TRUE(Update_GetEngineDownloadProgress().open) << "still there for the next lookup";
    EXPECT_EQ(Plug_GetDownloadedName(path, sizeof path), 0);
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open) << "closed once the install is over";
}

} // namespace
