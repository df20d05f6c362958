// The waiting phase: sessions that find no engine follow a real engine
// download (a record fetching from a loopback server whose answer the test
// releases piece by piece) and start the engine once it is installed.
#include "engineloc.h"
#include "engineupdate.h"
#include "launch_support.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::ScopedEnv;
using vyrtest::SlowServer;
using vyrtest::TestContext;
using vyrtest::WaitFor;

// At file scope because the callback is handed only the download record, which has no place here
// for the fixture's path.
std::string pendingpath; // where the stand-in installer puts the engine

// Stands in for the installer: a finished download becomes the test engine
// at the pending path.
void InstallTestEngine(DlRecord *dl)
{
    // Any other final status places no file, so a failed download leaves nothing to start.
    if (dl->status == DS_DONE)
        vyrtest::PlaceTestEngine(pendingpath);
}

// The contexts are locals of each test body, so they are destroyed before TearDown closes the
// download, and the members below outlive both.
struct EngineDownload : ::testing::Test {
    // With false no engine is installed, which is what makes a session wait for the download.
    EngineHome home{false};
    SlowServer server;
    ScopedEnv out{"VYRTE_OUT", "status engine up\\n"};
    DlRecord *dl = nullptr;

    void SetUp() override
    {
        // Set before the thread starts, since the installer reads it when the download ends.
        pendingpath = home.Pending();
        dl = DL_Create(server.Url().c_str());
        ASSERT_NE(dl, nullptr);
        // Held to the end of SetUp, so nobody else taking this mutex finds the download adopted
        // but its thread not yet started.
        ScopedMutex lock(globalmutex);
        Update_AdoptEngineDownload(dl);
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), InstallTestEngine), 1);
    }
    void TearDown() override
    {
        // A failed ASSERT may leave the server open, so it is closed here, before the lock is
        // taken.
        server.Close();
        ScopedMutex lock(globalmutex);
        // A session or a lookup may have closed the download already, so this must also work with
        // none open.
        Update_CloseEngineDownload();
    }
    DlStatus Status()
    {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        // With no download open this reads DS_DONE, so the tests expecting DS_REQUESTING or
        // DS_FAILED also prove that it is still open.
        return p.open ? p.status : DS_DONE;
    }
};

bool Contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(EngineDownload, SessionsFollowTheDownloadAndStartTheEngine)
{
    TestContext a(true), b(true);
    ASSERT_EQ(Plug_StartContext(a.ctx), 1);
    ASSERT_EQ(Plug_StartContext(b.ctx), 1);
    ASSERT_TRUE(a.WaitStatus("Download pending. Reqeusting file."));
    ASSERT_TRUE(b.WaitStatus("Download pending. Reqeusting file."));
    EXPECT_EQ(vyrtest::LogText().find("Unable to determine what to run\n"), std::string::npos)
        << "no command line is built for an engine that is not there";

    // Four of the ten announced bytes are sent and the connection stays open, which holds the
    // download at "4 of 10".
    server.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    ASSERT_TRUE(a.WaitStatus("Download pending. At 4 of 10."));
    // Renewed every second while receiving, though nothing changed.
    int calls = a.hookcalls;
    EXPECT_TRUE(WaitFor([&] { return a.hookcalls >= calls + 2; }, 5));
    EXPECT_EQ(a.Status(), "Download pending. At 4 of 10.");

    // The six missing bytes complete the ten, so the download ends as done and the installer
    // places the engine.
    server.Send("efghij");
    server.Close();
    ASSERT_TRUE(a.WaitStatus("engine up"));
    ASSERT_TRUE(b.WaitStatus("engine up")) << "both waiting sessions start their engine";
    EXPECT_EQ(home.Recorded("pid ").size(), 2u);
    EXPECT_EQ(home.Recorded("arg ").front(), home.Current()) << "the pending file was promoted";
    // "engine up" has replaced the earlier texts by now, so they are looked up among those the
    // hook saw.
    for (TestContext *t : {&a, &b}) {
        std::vector<std::string> seen = t->Seen();
        EXPECT_TRUE(Contains(seen, "Download pending. Reqeusting file."));
        EXPECT_TRUE(Contains(seen, "Download pending. At 4 of 10."));
    }
    // Comparing the two results for inequality passes only if exactly one context showed the text.
    EXPECT_NE(Contains(a.Seen(), "Download completed!"), Contains(b.Seen(), "Download completed!"))
        << "shown by the one that closed it";
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open) << "closed once, by one of them";
}

TEST_F(EngineDownload, StopWhileWaitingEndsAtOnceAndTheDownloadGoesOn)
{
    TestContext a(true), b(true);
    ASSERT_EQ(Plug_StartContext(a.ctx), 1);
    ASSERT_EQ(Plug_StartContext(b.ctx), 1);
    ASSERT_TRUE(a.WaitStatus("Download pending. Reqeusting file."));
    ASSERT_TRUE(b.WaitStatus("Download pending. Reqeusting file."));

    double took = a.Release();
    EXPECT_LT(took, 1.1) << "a waiting session ends within a second";
    double start = vyrtest::Now();
    // The 0 asks for a stop without waiting, so the end is awaited and timed separately.
    Plug_StopContext(b.ctx, 0);
    ASSERT_TRUE(b.WaitEnded(2));
    EXPECT_LT(vyrtest::Now() - start, 1.1);
    EXPECT_EQ(Status(), DS_REQUESTING) << "the shared download goes on";
    EXPECT_TRUE(home.Recorded("pid ").empty()) << "no engine was started";

    // A context started now waits for the same download and gets the engine.
    TestContext c(true);
    ASSERT_EQ(Plug_StartContext(c.ctx), 1);
    ASSERT_TRUE(c.WaitStatus("Download pending. Reqeusting file."));
    server.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    server.Close();
    ASSERT_TRUE(c.WaitStatus("engine up"));
    // One engine in all: the two stopped sessions did not start theirs when the download finished.
    EXPECT_EQ(home.Recorded("pid ").size(), 1u);
}

TEST_F(EngineDownload, FailedDownloadEndsTheSessionAndStaysForTheNextLookup)
{
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("Download pending. Reqeusting file."));
    server.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    server.Close();
    ASSERT_TRUE(t.WaitEnded());
    EXPECT_EQ(t.Status(), "Engine download failed. The server has no engine at its address.");
    // This context was made without the multiple-instance flag, so its failed session must also
    // give up the single-instance place.
    EXPECT_EQ(activecontext.load(), nullptr);
    EXPECT_EQ(Status(), DS_FAILED) << "left for the next lookup";

    char path[PLUG_PATH_SIZE] = "";
    EXPECT_EQ(Plug_GetDownloadedName(path, sizeof path), 0);
    EXPECT_FALSE(Update_GetEngineDownloadProgress().open) << "the lookup closed it";
}

} // namespace
