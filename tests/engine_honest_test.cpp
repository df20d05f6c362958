// What a session says and does when the engine download cannot be had, and
// how soon it starts the engine when it can: each cause of a failure and its
// text, an engine that is not the one trusted, a web page in its place, a
// folder that takes no file, another process's download that stops, and the
// start at the download's end.
#include "download_support.h"
#include "enginefile.h"
#include "enginefolder.h"
#include "engineupdate.h"
#include "httpclient.h"
#include "launch_support.h"
#include "sys_plugvyr.h"
#include "tls_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::EngineSourceEnv;
using vyrtest::FolderEntries;
using vyrtest::ScopedEnv;
using vyrtest::ScriptServer;
using vyrtest::Sha256;
using vyrtest::TestContext;

constexpr const char *UNTRUSTED =
    "Engine download failed. The server's engine is not the one this plug-in trusts.";
constexpr const char *FAILED = "Engine download failed. Try later, or fix internet connection.";
constexpr const char *UNWRITABLE = "Engine download failed. Your home folder cannot be written.";

const std::string &EngineBytes()
{
    static const std::string bytes = vyrtest::ReadFile(VYR_TESTENGINE);
    return bytes;
}

std::string Response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The server has other bytes than the digest names: the session says so, the
// bytes go, and later starts of this process say it again without asking the
// server; once the settings name another digest, the download happens again.
TEST(EngineHonest, AnEngineThatIsNotTheTrustedOneIsNotFetchedAgain)
{
    const std::string engine = EngineBytes();
    const std::string forged = engine.substr(0, engine.size() / 2) + "forged";
    EngineHome home(false);
    std::atomic<bool> honest{false};
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(honest.load() ? engine : forged));
    });
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    {
        EngineSourceEnv source(server.Url("/engine"), Sha256(engine));
        TestContext t;
        for (int start = 0; start < 3; start++) {
            ASSERT_EQ(Plug_StartContext(t.ctx), 1);
            ASSERT_TRUE(t.WaitEnded(30)) << start;
            EXPECT_EQ(t.Status(), UNTRUSTED) << start;
            EXPECT_EQ(server.Connections(), 1) << start << ": fetched once";
            EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << start << ": nothing kept";
        }
        EXPECT_NE(vyrtest::LogText().find("not downloaded again"), std::string::npos);
        EXPECT_TRUE(home.Recorded("pid ").empty()) << "no engine ran";
    }
    // The same bytes under a digest that names them are another matter.
    honest = true;
    EngineSourceEnv source(server.Url("/engine?v=2"), Sha256(engine));
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
    EXPECT_EQ(server.Connections(), 2);
}

// A per-user folder that cannot be made or written fails the download at once
// with the real reason in the log, and the server never sees a connection.
TEST(EngineHonest, AFolderThatTakesNoFileFailsBeforeAnyByte)
{
    const std::string engine = EngineBytes();
    vyrtest::TempDir top;
    vyrtest::WriteFile(top / "file", "a file, not a folder");
    mkdir((top / "vyrisafile").c_str(), 0700);
    vyrtest::WriteFile(top / "vyrisafile/.vyr", "a file where the folder goes");
    const struct {
        const char *name;
        std::string home;
        std::string log; // the line the log must hold
    } cases[] = {
        {"a file where the per-user folder goes", top / "vyrisafile",
         "Cannot make the engine folder " + (top / "vyrisafile") + "/.vyr: Not a directory\n"},
        {"HOME below a file", top / "file/home",
         "Cannot make the engine folder " + (top / "file/home") + "/.vyr: " + (top / "file/home") +
             ": Not a directory\n"},
        {"HOME where not even root may make a folder", "/sys/vyrtest-nowhere",
         "Cannot make the engine folder /sys/vyrtest-nowhere/.vyr: /sys/vyrtest-nowhere: "
         "Operation not permitted\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server([&](int fd, int, const std::string &) {
            return vyrtest::SendAll(fd, Response(engine));
        });
        EngineHome home(false);
        ScopedEnv envhome("HOME", c.home.c_str());
        EngineSourceEnv source(server.Url("/engine"), Sha256(engine));
        vyrtest::StderrCapture err;
        const size_t logged = vyrtest::LogText().size();
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30));
        EXPECT_EQ(t.Status(), UNWRITABLE);
        EXPECT_EQ(server.Connections(), 0) << "nothing fetched";
        const std::string log = vyrtest::LogText().substr(logged);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find("No such file or directory"), std::string::npos)
            << "the refusal, not what followed from it: " << log;
        t.Release();
        ScopedMutex lock(globalmutex);
        Update_CloseEngineDownload();
    }
    EXPECT_EQ(vyrtest::ReadFile(top / "vyrisafile/.vyr"), "a file where the folder goes");
}

// The waiting session starts the engine at the download's end, not at its
// next renewal: with renewals set a minute apart, the engine runs all the
// same, so nothing but the end itself woke the session (the figure of how
// soon is bench_install's).
TEST(EngineHonest, TheEngineStartsAtTheDownloadsEndNotAtARenewal)
{
    const std::string engine = EngineBytes();
    EngineHome home(false);
    vyrtest::SlowServer server;
    EngineSourceEnv source(server.Url(), Sha256(engine));
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    // The session's first look shows the wait, then it sleeps for a minute
    // unless the download ends.
    Plug_SetProgressIntervalForTests(60000);
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    // The worker may reach the request before the session's first look:
    // wait for both, so every hook call counted below comes after that look
    // (the context's first call, its empty status, comes before it).
    ASSERT_TRUE(vyrtest::WaitFor([&] {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        std::vector<std::string> seen = t.Seen();
        return p.open && p.status == DS_REQUESTING &&
               std::any_of(seen.begin(), seen.end(), [](const std::string &s) {
                   return s.starts_with("Download pending.");
               });
    })) << testing::PrintToString(t.Seen());
    int before = t.hookcalls.load();
    server.Send(Response(engine));
    server.Close();
    bool up = t.WaitStatus("engine up", 20);
    Plug_SetProgressIntervalForTests(0);
    ASSERT_TRUE(up) << t.Status();
    std::vector<std::string> seen = t.Seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "Download completed!") << "shown at the end, then the engine";
    EXPECT_LE(t.hookcalls.load() - before, 3) << "no renewal in between: " << testing::PrintToString(seen);
    EXPECT_EQ(home.Recorded("pid ").size(), 1u);
}

// A server that answers every request with the same header and no body.
ScriptServer::Responder Answer(const std::string &statusline)
{
    return [statusline](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, "HTTP/1.1 " + statusline + "\r\nContent-Length: 0\r\n\r\n");
    };
}

// Each failure the download can meet, on loopback: the session ends with the
// text of its cause, and the log says which cause it was. The network's own
// failures keep the one text that blames the connection.
TEST(EngineHonest, EachFailureSaysItsCause)
{
    const std::string engine = EngineBytes();
    vyrtest::ProxyVariables noproxies;
    vyrtest::ShortRetries retries(10); // a 5xx or a cut tried again takes no time
    ScriptServer notfound(Answer("404 Not Found")), gone(Answer("410 Gone")),
        unauthorized(Answer("401 Unauthorized")), forbidden(Answer("403 Forbidden")),
        unavailable(Answer("503 Service Unavailable")),
        busy(Answer("503 Service Unavailable\r\nRetry-After: 0")),
        proxyauth(Answer("407 Proxy Authentication Required")),
        proxyrefuses(Answer("403 Forbidden")),
        reset([](int fd, int, const std::string &) {
            linger now{1, 0}; // the close resets the connection
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            return true;
        }),
        // Busy once, then cut short each time: the tries end on the cuts.
        busythencut([&engine](int fd, int index, const std::string &) {
            if (index == 0)
                return vyrtest::SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: "
                                            "0\r\nContent-Length: 0\r\n\r\n");
            return vyrtest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                            std::to_string(engine.size()) + "\r\n\r\n" +
                                            engine.substr(0, 100));
        }),
        hangup([](int, int, const std::string &) { return true; });
    vyrtest::ClosedPort closed;
    const std::string dead = "127.0.0.1:" + std::to_string(closed.port);
    // The certificates' servers, when nginx is there to serve them.
    const bool tls = vyrtest::NginxServer::Installed();
    vyrtest::NginxServer selfsigned, expired, wrongname;
    if (tls) {
        const vyrtest::TestPki &pki = vyrtest::Pki();
        ASSERT_TRUE(vyrtest::StartTlsNginx(selfsigned, pki.selfsigned, "")) << selfsigned.error;
        ASSERT_TRUE(vyrtest::StartTlsNginx(expired, pki.expired, "")) << expired.error;
        ASSERT_TRUE(vyrtest::StartTlsNginx(wrongname, pki.wrongname, "")) << wrongname.error;
    }
    const std::string https = "https://" + notfound.listener.Host() + "/engine";
    constexpr const char *NOTHERE =
        "Engine download failed. The server has no engine at its address.";
    constexpr const char *REFUSED = "Engine download failed. The server refused the download.";
    constexpr const char *FAULT =
        "Engine download failed. The server has a fault of its own. Try again later.";
    const struct {
        const char *name;
        std::string url;
        const char *proxyvariable; // null: no proxy
        std::string proxy;
        const char *status;
        const char *log;
    } rows[] = {
        {"404", notfound.Url("/engine"), nullptr, "", NOTHERE, "(404 or 410)"},
        {"410", gone.Url("/engine"), nullptr, "", NOTHERE, "(404 or 410)"},
        {"401", unauthorized.Url("/engine"), nullptr, "", REFUSED, "(401 or 403)"},
        {"403", forbidden.Url("/engine"), nullptr, "", REFUSED, "(401 or 403)"},
        {"503", unavailable.Url("/engine"), nullptr, "", FAULT, "(5xx)"},
        // Tried again as it asks until the tries run out, on the same answer.
        {"503 with a Retry-After", busy.Url("/engine"), nullptr, "", FAULT, "(5xx)"},
        {"refused", "http://" + dead + "/engine", nullptr, "", FAILED, "no answer"},
        {"reset", reset.Url("/engine"), nullptr, "", FAILED, "no answer"},
        {"proxy asks a password", notfound.Url("/engine"), "http_proxy",
         proxyauth.listener.Host(),
         "Engine download failed. The proxy asks for a user name and password.", "(407)"},
        {"proxy asks a password for a tunnel", https, "https_proxy", proxyauth.listener.Host(),
         "Engine download failed. The proxy asks for a user name and password.", "(407)"},
        {"proxy refuses the tunnel", https, "https_proxy", proxyrefuses.listener.Host(),
         "Engine download failed. The proxy refused the download.", "the proxy refused"},
        {"a busy answer, then cuts", busythencut.Url("/engine"), nullptr, "", FAILED, "no answer"},
        {"proxy hangs up on the tunnel", https, "https_proxy", hangup.listener.Host(),
         "Engine download failed. The proxy cannot be reached.", "no connection to the proxy"},
        {"proxy down", notfound.Url("/engine"), "http_proxy", dead,
         "Engine download failed. The proxy cannot be reached.", "no connection to the proxy"},
        {"untrusted certificate", tls ? vyrtest::HttpsUrl(selfsigned, "/engine") : "", nullptr, "",
         "Engine download failed. The server's certificate is not from an authority this "
         "computer trusts.",
         "no trusted issuer"},
        {"expired certificate", tls ? vyrtest::HttpsUrl(expired, "/engine") : "", nullptr, "",
         "Engine download failed. The server's certificate is out of date, or this computer's "
         "clock is wrong.",
         "outside its dates"},
        {"certificate for another name", tls ? vyrtest::HttpsUrl(wrongname, "/engine") : "",
         nullptr, "", "Engine download failed. The server's certificate is for another server.",
         "names another server"},
    };
    vyrtest::StderrCapture err;
    for (const auto &row : rows) {
        if (row.url.empty())
            continue; // no nginx for the certificates
        SCOPED_TRACE(row.name);
        EngineHome home(false);
        EngineSourceEnv source(row.url, Sha256(engine));
        std::optional<ScopedEnv> proxy;
        if (row.proxyvariable)
            proxy.emplace(row.proxyvariable, row.proxy.c_str());
        const size_t logged = vyrtest::LogText().size();
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30));
        EXPECT_EQ(t.Status(), row.status);
        EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_DOWNLOAD_FAILED);
        const std::string log = vyrtest::LogText().substr(logged);
        const size_t line = log.find("The engine download failed: ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.find(row.log, line), std::string::npos) << log;
    }
    EXPECT_GT(busy.Connections(), 1) << "the Retry-After was followed";
}

// The text and the content type of a sign-in page in place of the engine.
struct PageCase {
    const char *name;
    const char *contenttype; // null: none sent
    std::string body;
};

std::string PageResponse(const PageCase &c)
{
    std::string type = c.contenttype ? std::string("Content-Type: ") + c.contenttype + "\r\n" : "";
    return "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + std::to_string(c.body.size()) +
           "\r\n\r\n" + c.body;
}

// A web page in place of the engine (a network's sign-in page) is told from
// a forged engine: the session says to sign in, nothing is kept, and the
// page is no attack, so a start later fetches again; one within the minute
// does not. Each row is a page another way.
TEST(EngineHonest, AWebPageInPlaceOfTheEngineIsFetchedAgainByALaterStart)
{
    const std::string engine = EngineBytes();
    constexpr const char *PAGE =
        "Engine download failed. The network answered with a web page instead of the engine (a "
        "sign-in page?). Sign in, then try again.";
    const PageCase pages[] = {
        {"sent as text/html", "text/html; charset=utf-8", "Please sign in to use this network."},
        {"upper case, no type", nullptr, "\r\n  <!DOCTYPE html><title>Sign in</title>"},
        {"an html tag as octets", "application/octet-stream", "\t<HTML><body>Sign in</body>"},
    };
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    int row = 0;
    for (const PageCase &page : pages) {
        SCOPED_TRACE(page.name);
        EngineHome home(false);
        std::atomic<bool> signedin{false};
        ScriptServer server([&](int fd, int, const std::string &) {
            return vyrtest::SendAll(fd, signedin.load() ? Response(engine) : PageResponse(page));
        });
        EngineSourceEnv source(server.Url("/engine?page=" + std::to_string(row++)), Sha256(engine));
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30));
        EXPECT_EQ(t.Status(), PAGE);
        EXPECT_EQ(t.ctx->untrusted, 0) << "a page is not an attack";
        EXPECT_TRUE(FolderEntries(home.Folder()).empty()) << "nothing kept";

        // Within the minute a start fetches nothing and says it again.
        signedin = true;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(vyrtest::WaitFor([&] { return t.ctx->running.load() == 0; }, 10));
        EXPECT_EQ(t.Status(), PAGE);
        EXPECT_EQ(server.Connections(), 1);
        EXPECT_NE(vyrtest::LogText().find("not downloaded again yet"), std::string::npos);

        // Once the minute has passed, one start is enough.
        Update_SetPageRetryForTests(0);
        bool started = Plug_StartContext(t.ctx) == 1, up = started && t.WaitStatus("engine up", 30);
        Update_SetPageRetryForTests(-1);
        ASSERT_TRUE(started);
        ASSERT_TRUE(up) << t.Status();
        EXPECT_EQ(server.Connections(), 2);
    }
}

// A child of the test killed and reaped when the scope ends (pid -1: it was).
struct Reap {
    pid_t pid;
    ~Reap()
    {
        if (pid > 0 && kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
};

// A process of the user that holds the download lock and is stopped
// (SIGSTOP) with some of the engine on disk: the waiting session shows that
// download's progress, gives up once nothing has moved for the silence limit
// (shortened here to a second), and a click after the holder is gone takes
// the download over and runs the engine.
TEST(EngineHonest, AWaiterFollowsAnotherProcessAndGivesUpWhenItStops)
{
    const std::string engine = EngineBytes();
    constexpr const char *STOPPED =
        "Engine download failed. Another program of yours stopped downloading the engine.";
    EngineHome home(false);
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(engine));
    });
    const std::string url = server.Url("/engine");
    EngineSourceEnv source(url, Sha256(engine));
    const size_t held = engine.size() / 3;
    vyrtest::WriteFile(home.Folder() + ENGINE_PARTIAL_FILE, engine.substr(0, held), 0600);
    vyrtest::WriteFile(home.Folder() + ENGINE_VALIDATOR_FILE,
                       url + "\n\"e1\"\n" + std::to_string(engine.size()) + "\n", 0600);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string lockpath = home.Folder() + PLUG_LOCK_FILE;
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        char yes = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        ssize_t ignored = write(ready[1], &yes, 1);
        (void)ignored;
        raise(SIGSTOP);
        _exit(0);
    }
    close(ready[1]);
    char yes = 0;
    ssize_t got = read(ready[0], &yes, 1);
    close(ready[0]);
    Reap reap{holder};
    ASSERT_EQ(got, 1);
    ASSERT_EQ(yes, 'y');

    vyrtest::ShortStalls stalls(0, 1000);
    struct Progress {
        Progress() { Plug_SetProgressIntervalForTests(50); }
        ~Progress() { Plug_SetProgressIntervalForTests(0); }
    } progressinterval;
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    vyrtest::StderrCapture err;
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    const std::string progress = "Download pending. At " + std::to_string(held) + " of " +
                                 std::to_string(engine.size()) + ".";
    // Shown for about one silence limit only: looked for among the texts
    // the hook was given, not in the status of the moment.
    bool shown = vyrtest::WaitFor([&] {
        std::vector<std::string> seen = t.Seen();
        return std::find(seen.begin(), seen.end(), progress) != seen.end();
    }, 10);
    PlugProgress bar{};
    {
        ScopedMutex lock(t.ctx->mutex);
        bar = t.ctx->progress;
    }
    const double since = vyrtest::Now();
    bool ended = t.WaitEnded(10);
    const double waited = vyrtest::Now() - since;
    ASSERT_TRUE(shown) << t.Status();
    EXPECT_EQ(bar.received, held);
    EXPECT_EQ(bar.total, engine.size());
    ASSERT_TRUE(ended) << t.Status();
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(t.Status(), STOPPED);
    EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_DOWNLOAD_FAILED);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_NE(vyrtest::LogText().find("moved nothing for 1 seconds"), std::string::npos);

    // The holder gone, a click takes the download over.
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    reap.pid = -1;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
    EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine);
}

// A holder at work that moves no byte for longer than the silence limit (it
// waits on a busy server, or connects) renews the lock file's time as it
// steps: the waiter keeps waiting, and takes over once the holder is gone.
TEST(EngineHonest, AWaiterKeepsWaitingForAHolderAtWork)
{
    const std::string engine = EngineBytes();
    EngineHome home(false);
    ScriptServer server([&](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, Response(engine));
    });
    EngineSourceEnv source(server.Url("/engine"), Sha256(engine));
    mkdir(home.Folder().c_str(), 0700);
    int beats[2];
    ASSERT_EQ(pipe(beats), 0);
    const std::string lockpath = home.Folder() + PLUG_LOCK_FILE;
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(1);
        for (;;) {
            futimens(fd, nullptr);
            char beat = 'b';
            if (write(beats[1], &beat, 1) != 1)
                _exit(0);
            poll(nullptr, 0, UPDATE_HEARTBEAT_MS / 5);
        }
    }
    close(beats[1]);
    Reap reap{holder};
    auto beat = [&] {
        char c;
        return read(beats[0], &c, 1) == 1;
    };
    ASSERT_TRUE(beat()) << "the holder took the lock";
    vyrtest::ShortStalls stalls(0, 1000);
    ScopedEnv out("VYRTE_OUT", "status engine up\\n");
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("Download pending.", 10)) << t.Status();
    // Three silence limits of beats, and no byte moved.
    for (int i = 0; i < 15; i++)
        ASSERT_TRUE(beat());
    EXPECT_EQ(t.ctx->ended.load(), PLUG_ENDED_NONE) << t.Status();
    EXPECT_EQ(t.Status(), "Download pending.");
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    reap.pid = -1;
    close(beats[0]);
    ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
    EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine);
}

} // namespace
