// One user's processes and the engine download, as hosts run them: vyrhost
// processes with one HOME share one download (the others wait and run the
// engine it installs), a holder killed half-way hands the download on, and
// a user without a home folder gets no engine looked up at all.
#include "download_support.h"
#include "fault_support.h"
#include "host_support.h"
#include "launch_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::Child;

// Exit statuses, as vyrhost --help lists them.
constexpr int INPUT_ENDED = 0, NO_ENGINE = 4;

const std::string &EngineBytes()
{
    static const std::string bytes = vyrtest::ReadFile(VYR_TESTENGINE);
    return bytes;
}

uint64_t Size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// nginx serving the test engine slowly enough (about three seconds) that
// every process starts while the first one downloads, behind a relay that
// keeps each request.
struct SlowEngineServer {
    vyrtest::NginxServer nginx;
    std::unique_ptr<vyrtest::CutRelay> relay;
    bool Start()
    {
        const std::string rate = std::to_string(EngineBytes().size() / 3 + 1);
        if (!nginx.Start("location /files/ { limit_rate " + rate + "; }"))
            return false;
        mkdir((nginx.Root() + "/files").c_str(), 0755);
        vyrtest::WriteFile(nginx.Root() + "/files/engine", EngineBytes());
        relay = std::make_unique<vyrtest::CutRelay>(nginx.port, 0, vyrtest::Cut::Close, 0);
        return true;
    }
    std::string Url() const { return relay->Url("/files/engine"); }
    // The requests for the engine, each with its Range ("" for none).
    std::vector<std::string> Ranges()
    {
        std::vector<std::string> out;
        for (const std::string &r : relay->Requests()) {
            size_t at = r.find("\r\nRange: ");
            size_t end = at == std::string::npos ? at : r.find("\r\n", at + 9);
            out.push_back(at == std::string::npos ? "" : r.substr(at + 9, end - at - 9));
        }
        return out;
    }
};

// A HOME of the test's own, the test engine's record in it, and vyrhost
// processes started there.
struct PerUser {
    vyrtest::TempDir home;
    std::string record = home / "record";
    std::string Folder() const { return home.path + "/.vyr/"; }

    std::unique_ptr<Child> Host(const std::string &url)
    {
        return Host(std::vector<std::string>{"VYR_ENGINE_URL=" + url,
                                             "VYR_ENGINE_SHA256=" + vyrtest::Sha256(EngineBytes())});
    }
    // A host with the engine settings given as environment entries.
    std::unique_ptr<Child> Host(std::vector<std::string> source)
    {
        source.insert(source.end(), {"HOME=" + home.path, "VYRTE_RECORD=" + record,
                                     "VYRTE_OUT=status engine up\\n"});
        return std::make_unique<Child>(
            std::vector<std::string>{VYR_HOST, "--library", VYR_PLUGIN_LIBRARY}, source);
    }
    // The record's lines that start with prefix, prefix removed.
    std::vector<std::string> Recorded(const std::string &prefix)
    {
        std::vector<std::string> out;
        std::string text = vyrtest::ReadFile(record);
        for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
            if (text.compare(pos, prefix.size(), prefix) == 0)
                out.push_back(text.substr(pos + prefix.size(), end - pos - prefix.size()));
        return out;
    }
};

// Two and four processes of one user start together with no engine: one
// downloads, the others wait for its lock (showing "Download pending.") and
// every one runs the engine it installed.
TEST(PerUser, ProcessesWithOneHomeShareOneDownload)
{
    if (!vyrtest::NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    for (int processes : {2, 4}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        PerUser user;
        SlowEngineServer server;
        ASSERT_TRUE(server.Start()) << server.nginx.error;
        const std::string logbefore = vyrtest::LogText();
        std::vector<std::unique_ptr<Child>> hosts;
        for (int i = 0; i < processes; i++)
            hosts.push_back(user.Host(server.Url()));
        for (auto &h : hosts)
            ASSERT_TRUE(h->WaitOutput("status: engine up", 60)) << h->Output();
        // The relay records a connection once it has passed it to its end.
        ASSERT_TRUE(server.relay->Passed(1, 10));
        EXPECT_EQ(server.Ranges().size(), 1u) << "one download for all";
        // Every process logs to the test's log: what this round added.
        const std::string log = vyrtest::LogText().substr(logbefore.size());
        EXPECT_EQ(vyrtest::Count(log, "Another process of this user downloads the engine"),
                  processes - 1)
            << log;
        EXPECT_EQ(vyrtest::Count(log, "The engine was installed by another process of this user"),
                  processes - 1)
            << log;
        // vyrhost shows the text it finds when it looks: the downloader's
        // "Download pending." lasts a moment and may be passed over, the
        // waiters' lasts until the engine is in (with the downloader's
        // progress once its partial file is there).
        int pending = 0;
        for (auto &h : hosts)
            pending += h->Output().find("status: Download pending.") != std::string::npos;
        EXPECT_GE(pending, processes - 1);
        std::vector<std::string> engines = user.Recorded("arg " + user.Folder());
        EXPECT_EQ(user.Recorded("pid ").size(), size_t(processes));
        EXPECT_EQ(std::count(engines.begin(), engines.end(), "curtestgl"), processes)
            << "every one runs the one installed engine";
        EXPECT_EQ(vyrtest::ReadFile(user.Folder() + "curtestgl"), EngineBytes());
        EXPECT_EQ(vyrtest::FolderEntries(user.Folder()), std::vector<std::string>{"curtestgl"})
            << "no lock file, partial file or pending engine left";
        for (auto &h : hosts) {
            h->CloseInput();
            EXPECT_EQ(h->Wait(), INPUT_ENDED) << h->Output();
        }
    }
}

// The same in the release mode: the release file is fetched by the process
// that holds the lock, and one engine download serves both.
TEST(PerUser, ProcessesWithOneHomeShareOneReleaseDownload)
{
    if (!vyrtest::NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    PerUser user;
    SlowEngineServer server;
    ASSERT_TRUE(server.Start()) << server.nginx.error;
    // The operator's steps, with the operator's tool.
    const std::string key = user.home / "release.pem", pubfile = user.home / "release.pub";
    ASSERT_EQ(std::system(("'" VYR_RELEASE_TOOL "' keygen '" + key + "' >'" + pubfile + "' 2>/dev/null").c_str()), 0);
    std::string pub = vyrtest::ReadFile(pubfile);
    pub.erase(pub.find_last_not_of('\n') + 1);
    ASSERT_EQ(std::system(("'" VYR_RELEASE_TOOL "' sign '" + key +
                           "' --version 2 --expires 1 --engine x86_64 '" VYR_TESTENGINE
                           "' engine --engine i386 '" VYR_TESTENGINE "' engine >'" +
                           server.nginx.Root() + "/files/release'")
                              .c_str()),
              0);
    const std::vector<std::string> source{"VYR_ENGINE_RELEASE_URL=" + server.relay->Url("/files/release"),
                                          "VYR_ENGINE_KEYS=" + pub};
    std::vector<std::unique_ptr<Child>> hosts;
    for (int i = 0; i < 2; i++)
        hosts.push_back(user.Host(source));
    for (auto &h : hosts)
        ASSERT_TRUE(h->WaitOutput("status: engine up", 60)) << h->Output();
    ASSERT_TRUE(server.relay->Passed(2, 10)) << "the release file and the engine";
    int engines = 0;
    for (const std::string &r : server.relay->Requests())
        engines += r.rfind("GET /files/engine ", 0) == 0;
    EXPECT_EQ(engines, 1) << "one download for both";
    EXPECT_EQ(vyrtest::ReadFile(user.Folder() + "curtestgl"), EngineBytes());
    EXPECT_EQ(vyrtest::FolderEntries(user.Folder()),
              (std::vector<std::string>{"curtestgl", "curtestgl.release", "release.checked", "release.seen"}));
    for (auto &h : hosts) {
        h->CloseInput();
        EXPECT_EQ(h->Wait(), INPUT_ENDED) << h->Output();
    }
}

// The process that holds the download is killed half-way: the lock dies with
// it, the waiting process takes it, goes on from the partial file the first
// one left (a request for the rest) and runs the engine.
TEST(PerUser, AHolderKilledMidDownloadHandsItOn)
{
    if (!vyrtest::NginxServer::Installed())
        GTEST_SKIP() << "nginx is not installed";
    PerUser user;
    SlowEngineServer server;
    ASSERT_TRUE(server.Start()) << server.nginx.error;
    auto first = user.Host(server.Url());
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Size(user.Folder() + "partial.tmp") > 0; }, 20))
        << first->Output();
    auto second = user.Host(server.Url());
    // Waiting, with the first one's progress or before it shows.
    ASSERT_TRUE(second->WaitOutput("status: Download pending.", 20)) << second->Output();
    kill(first->pid, SIGKILL);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);
    ASSERT_TRUE(second->WaitOutput("status: engine up", 60)) << second->Output();
    ASSERT_TRUE(server.relay->Passed(2, 10));
    std::vector<std::string> ranges = server.Ranges();
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1].rfind("bytes=", 0), 0u) << "the rest of what the first left";
    EXPECT_NE(ranges[1], "bytes=0-");
    EXPECT_EQ(vyrtest::ReadFile(user.Folder() + "curtestgl"), EngineBytes());
    EXPECT_EQ(user.Recorded("pid ").size(), 1u);
    second->CloseInput();
    EXPECT_EQ(second->Wait(), INPUT_ENDED) << second->Output();
}

// HOME unset, empty or not an absolute path, for a user the password
// database does not know: no engine is looked up, installed or run, nothing
// is fetched, and the log says why.
TEST(PerUser, NoHomeFolderMeansNoEngineAndSaysWhy)
{
    PerUser user;
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can run a host as a user without a password entry";
    uid_t stranger = 54321;
    while (getpwuid(stranger))
        stranger++;
    vyrtest::ScriptServer server([](int fd, int, const std::string &) {
        return vyrtest::SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    const struct {
        const char *name;
        std::string home; // NAME alone: unset
        std::string why;
    } cases[] = {
        {"unset", "HOME", "HOME is not set"},
        {"empty", "HOME=", "HOME is empty"},
        {"relative", "HOME=home", "HOME is not an absolute path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Child host({VYR_HOST, "--library", VYR_PLUGIN_LIBRARY},
                   {c.home, "VYR_ENGINE_URL=" + server.Url("/engine"),
                    "VYR_ENGINE_SHA256=" + vyrtest::Sha256(EngineBytes()),
                    "VYRTE_RECORD=" + user.record},
                   false, static_cast<int>(stranger));
        EXPECT_EQ(host.Wait(20), NO_ENGINE) << host.Output();
        EXPECT_NE(host.Output().find("No engine is looked up, installed or run: " + c.why +
                                     ", and the password database has no entry for user id " +
                                     std::to_string(stranger) + "\n"),
                  std::string::npos)
            << host.Output();
        EXPECT_NE(host.Output().find("status: Unable to determine engine to run."),
                  std::string::npos);
    }
    EXPECT_EQ(server.Connections(), 0) << "nothing fetched";
    EXPECT_TRUE(user.Recorded("pid ").empty()) << "nothing ran";
}

} // namespace
