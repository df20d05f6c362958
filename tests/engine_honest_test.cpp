// What a session says and does when the engine download cannot be had, and
// how soon it starts the engine when it can: an engine that is not the one
// trusted, a folder that takes no file, and the start at the download's end.
#include "download_support.h"
#include "engineupdate.h"
#include "launch_support.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <sys/stat.h>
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
         "Cannot make the engine folder " + (top / "vyrisafile") + "/.vyr: " +
             (top / "vyrisafile") + "/.vyr: Not a directory\n"},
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
        EXPECT_EQ(t.Status(), FAILED);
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
    // wait for both, so every hook call counted below comes after that look.
    ASSERT_TRUE(vyrtest::WaitFor([&] {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        return p.open && p.status == DS_REQUESTING && t.hookcalls.load() >= 1;
    }));
    int before = t.hookcalls.load();
    server.Send(Response(engine));
    server.Close();
    bool up = t.WaitStatus("engine up", 20);
    Plug_SetProgressIntervalForTests(0);
    ASSERT_TRUE(up) << t.Status();
    std::vector<std::string> seen = t.Seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "Download completed!") << "shown at the end, then the engine";
    EXPECT_LE(t.hookcalls.load() - before, 3) << "no renewal in between";
    EXPECT_EQ(home.Recorded("pid ").size(), 1u);
}

} // namespace
