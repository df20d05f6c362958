// The element's face, read back from the X server: what the plug-in draws in
// the element's window while no engine does, the browser's status line that
// goes with it, and that it never draws over the engine.
#include "browser_fixture.h"
#include "gateserver.h"
#include "npfacelayout.h"
#include "vyrmark.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

namespace testbrowser {
namespace {

constexpr uint32_t DEFAULT_BG = NPFACE_DEFAULT_BG;
constexpr uint32_t DEFAULT_FG = NPFACE_DEFAULT_FG;
constexpr int W = 320, H = 200;

// The four corners hold the background.
bool CornersAre(const Image &img, uint32_t color)
{
    return img.width > 0 && img.At(0, 0) == color && img.At(img.width - 1, 0) == color &&
           img.At(0, img.height - 1) == color && img.At(img.width - 1, img.height - 1) == color;
}

// The bar's fill, 0 to 1, along its middle row; -1 when no bar is drawn
// (its outline is not there).
double BarFill(const Image &img, uint32_t fg = DEFAULT_FG)
{
    if (img.width == 0)
        return -1;
    NpFaceRect bar = NPFace_BarRect(img.width, img.height);
    int row = bar.y + bar.height / 2;
    if (img.At(bar.x, row) != fg || img.At(bar.x + bar.width - 1, row) != fg)
        return -1;
    int inner = bar.width - 2 * NPFACE_BAR_INSET, filled = 0;
    for (int i = 0; i < inner; i++)
        if (img.At(bar.x + NPFACE_BAR_INSET + i, row) == fg)
            filled++;
    return static_cast<double>(filled) / inner;
}

// Foreground pixels in the rows from y0 to y1: where the texts are.
int TextPixels(const Image &img, int y0, int y1, uint32_t fg = DEFAULT_FG)
{
    int n = 0;
    for (int y = y0; y < y1 && y < img.height; y++)
        for (int x = 0; x < img.width; x++)
            n += img.At(x, y) == fg;
    return n;
}

class FaceTest : public BrowserTest {
protected:
    // Pumps until the element's window, read back, satisfies cond.
    bool WaitImage(Element *el, const std::function<bool(const Image &)> &cond,
                   double seconds = 20)
    {
        return browser.Pump([&] { return cond(browser.Capture(el)); }, seconds);
    }

    std::string Property(Element *el, const char *name)
    {
        NPObject *obj = browser.ScriptObject(el);
        NPVariant v{};
        std::string text = browser.GetProperty(obj, browser.Id(name), &v) ? Text(v) : "?";
        browser.ReleaseVariant(&v);
        browser.ReleaseObject(obj);
        return text;
    }

    int Ended(Element *el)
    {
        NPObject *obj = browser.ScriptObject(el);
        NPVariant v{};
        int ended = browser.GetProperty(obj, browser.Id("ended"), &v) ? v.value.intValue : -1;
        browser.ReleaseVariant(&v);
        browser.ReleaseObject(obj);
        return ended;
    }

    void SetRunning(Element *el, bool on)
    {
        NPObject *obj = browser.ScriptObject(el);
        EXPECT_TRUE(browser.SetProperty(obj, browser.Id("running"), BoolValue(on)));
        browser.ReleaseObject(obj);
    }

    // The status line texts the browser got for el, in order.
    std::vector<std::string> StatusLines(Element *el)
    {
        std::lock_guard<std::mutex> hold(browser.recordlock);
        std::vector<std::string> texts;
        for (const StatusCall &call : browser.statuses) {
            EXPECT_TRUE(call.mainthread) << call.text;
            if (call.instance == &el->npp)
                texts.push_back(call.text);
        }
        return texts;
    }

    // The last status line set for el; "" for none yet, as after a clear.
    std::string LastStatusLine(Element *el)
    {
        std::vector<std::string> lines = StatusLines(el);
        return lines.empty() ? "" : lines.back();
    }

    // No engine installed: the next start downloads it from url.
    void DownloadFrom(const std::string &url)
    {
        unlink((engine.home / ".vyr/curtestgl").c_str());
        urlenv = std::make_unique<vyrtest::ScopedEnv>("VYR_ENGINE_URL", url.c_str());
        shaenv = std::make_unique<vyrtest::ScopedEnv>("VYR_ENGINE_SHA256",
                                                      Sha256File(VYR_TESTENGINE).c_str());
    }

    std::unique_ptr<vyrtest::ScopedEnv> urlenv, shaenv;
};

// The idle face: the default colours, or the page's, at every corner; the
// message and the game line above and below the (empty) bar's place; an
// Expose draws it again; an element below 16 pixels gets the ground alone.
TEST_F(FaceTest, BeforeAStartInTheDefaultAndThePagesColours)
{
    Element *plain = Embed({}, 20, 20, W, H);
    Element *styled = Embed({{"boxbgcolor", "51,102,204"}, {"boxfgcolor", "#ffee00"},
                             {"boxmessage", "Join the match"}},
                            360, 20, W, H);
    Element *tiny = Embed({{"boxbgcolor", "#00ff00"}}, 20, 300, 12, 40);
    NpFaceRect bar = NPFace_BarRect(W, H);
    ASSERT_TRUE(WaitImage(plain, [&](const Image &img) {
        return CornersAre(img, DEFAULT_BG) && TextPixels(img, 0, bar.y, DEFAULT_FG) > 20 &&
               TextPixels(img, bar.y + bar.height, H, DEFAULT_FG) > 20;
    }));
    EXPECT_EQ(BarFill(browser.Capture(plain)), -1) << "no bar before a start";
    ASSERT_TRUE(WaitImage(styled, [&](const Image &img) {
        return CornersAre(img, 0x3366cc) && TextPixels(img, 0, bar.y, 0xffee00) > 20;
    }));
    // A message wider than the element is cut short of its sides.
    Element *narrow = Embed({{"boxmessage", std::string(200, 'W')}}, 700, 20, 120, 80);
    ASSERT_TRUE(WaitImage(narrow, [](const Image &img) {
        NpFaceRect bar = NPFace_BarRect(img.width, img.height);
        return CornersAre(img, DEFAULT_BG) && TextPixels(img, 0, bar.y) > 20;
    }));
    Image cut = browser.Capture(narrow);
    for (int y = 0; y < cut.height; y++)
        for (int x = 0; x < NPFACE_TEXT_MARGIN; x++)
            ASSERT_TRUE(cut.At(x, y) == DEFAULT_BG && cut.At(cut.width - 1 - x, y) == DEFAULT_BG)
                << "text at " << x << "," << y;
    ASSERT_TRUE(WaitImage(tiny, [](const Image &img) {
        for (uint32_t p : img.pixels)
            if (p != 0x00ff00)
                return false;
        return img.width == 12;
    }));

    // A script's colour takes effect; one that is no colour changes nothing.
    NPObject *obj = browser.ScriptObject(styled);
    ASSERT_TRUE(browser.SetProperty(obj, browser.Id("boxbgcolor"), StringValue("#101010")));
    ASSERT_TRUE(browser.SetProperty(obj, browser.Id("boxbgcolor"), StringValue("not a colour")));
    browser.ReleaseObject(obj);
    ASSERT_TRUE(WaitImage(styled, [](const Image &img) { return CornersAre(img, 0x101010); }));

    // Someone else paints over the face; the Expose that follows brings it
    // back.
    auto *dpy = static_cast<Display *>(browser.display);
    GC gc = XCreateGC(dpy, plain->window, 0, nullptr);
    XSetForeground(dpy, gc, 0x000000);
    XFillRectangle(dpy, plain->window, gc, 0, 0, W, H);
    XFreeGC(dpy, gc);
    XSync(dpy, False);
    ASSERT_EQ(browser.Capture(plain).At(0, 0), 0x000000u);
    browser.Expose(plain);
    EXPECT_TRUE(WaitImage(plain, [](const Image &img) { return CornersAre(img, DEFAULT_BG); }));
    EXPECT_TRUE(StatusLines(plain).empty()) << "no status line before a start";
}

// The download through both ways of waking the main thread: the browser's
// thread-async call, and the Xt input when the browser has none.
class FaceWakeTest : public FaceTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        browser.offerasynccall = GetParam();
        FaceTest::SetUp();
    }
};

// The bar fills as the server sends the engine, a quarter at a time; the
// status line follows in order, on the main thread, and is cleared once the
// engine runs, when the face has gone.
TEST_P(FaceWakeTest, TheBarFollowsTheDownloadAndGoesWhenTheEngineRuns)
{
    GateServer server(vyrtest::ReadFile(VYR_TESTENGINE));
    ASSERT_GT(server.port, 0);
    const uint64_t size = server.body.size();
    server.Allow(0);
    DownloadFrom(server.Url());
    Element *el = Embed({{"game", "q2"}, {"server", "127.0.0.1:27910"}}, 20, 20, W, H);
    ASSERT_TRUE(browser.Click(el, 1));

    std::set<int> fills;
    for (int quarter = 1; quarter <= 3; quarter++) {
        server.Allow(size * quarter / 4);
        double want = quarter / 4.0;
        ASSERT_TRUE(WaitImage(el, [&](const Image &img) {
            double fill = BarFill(img);
            return CornersAre(img, DEFAULT_BG) && fill > want - 0.02 && fill < want + 0.02;
        })) << "quarter " << quarter << ": " << Property(el, "status") << vyrtest::LogText();
        fills.insert(static_cast<int>(BarFill(browser.Capture(el)) * 100));
        EXPECT_EQ(Property(el, "status"),
                  "Download pending. At " + std::to_string(size * quarter / 4) + " of " +
                      std::to_string(size) + ".");
    }
    EXPECT_EQ(fills.size(), 3u) << "three distinct fills";
    server.Allow(UINT64_MAX);
    ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == 1; }, 20)) << vyrtest::LogText();
    ASSERT_TRUE(browser.Pump([&] {
        auto lines = StatusLines(el);
        return !lines.empty() && lines.back().empty();
    })) << "cleared once the engine runs";

    std::vector<std::string> lines = StatusLines(el);
    std::vector<int> percents;
    for (const std::string &line : lines) {
        int percent;
        if (std::sscanf(line.c_str(), "Vyrmark: downloading the game engine, %d%%", &percent) == 1)
            percents.push_back(percent);
    }
    ASSERT_GE(percents.size(), 3u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::set<int>(percents.begin(), percents.end()).size(), percents.size());
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_NE(lines[i], lines[i - 1]) << "a status line is set only when it changes";
    if (GetParam())
        EXPECT_GT(browser.asyncrun, 0);
    else
        EXPECT_EQ(browser.asynccalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Wake, FaceWakeTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "AsyncCall" : "XtInput"; });

// A server that cuts for good: the failure face with its text, and a click
// on it asks again for the rest of what is on disk, and the engine runs.
TEST_F(FaceTest, AFailureFaceAndAClickThatResumes)
{
    GateServer server(vyrtest::ReadFile(VYR_TESTENGINE));
    const uint64_t half = server.body.size() / 2;
    server.Allow(half);
    DownloadFrom(server.Url());
    Element *el = Embed({}, 20, 20, W, H);
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(WaitImage(el, [](const Image &img) { return BarFill(img) > 0.48; }));
    server.Fail(true);
    server.CutNow();
    // Three more tries, a second, two and four apart.
    ASSERT_TRUE(browser.Pump([&] { return Ended(el) == PLUG_ENDED_DOWNLOAD_FAILED; }, 30))
        << vyrtest::LogText();
    const std::string failure = "Engine download failed. Try later, or fix internet connection.";
    NpFaceRect bar = NPFace_BarRect(W, H);
    ASSERT_TRUE(WaitImage(el, [&](const Image &img) {
        return CornersAre(img, DEFAULT_BG) && BarFill(img) == -1 &&
               TextPixels(img, 0, bar.y) > 20 && TextPixels(img, bar.y + bar.height, H) > 20;
    }));
    EXPECT_EQ(Property(el, "status"), failure);
    ASSERT_TRUE(browser.Pump([&] { return LastStatusLine(el) == "Vyrmark: " + failure; }));

    server.Fail(false);
    server.Allow(UINT64_MAX);
    size_t asked = server.Requests().size();
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == 1; }, 20)) << vyrtest::LogText();
    std::vector<std::string> requests = server.Requests();
    ASSERT_GT(requests.size(), asked);
    EXPECT_NE(requests[asked].find("Range: bytes=" + std::to_string(half) + "-"),
              std::string::npos)
        << requests[asked];
}

// Once the engine has painted the window, the face leaves it alone, however
// often the engine's status changes; when the engine has ended, the ended
// face comes back.
TEST_F(FaceTest, NeverOverTheEngineAndTheEndedFaceAfterIt)
{
    vyrtest::ScopedEnv paint("VYRTE_PAINT", "ff8000");
    vyrtest::ScopedEnv tick("VYRTE_TICK_MS", "20");
    Element *el = Embed({}, 20, 20, W, H);
    ASSERT_TRUE(WaitImage(el, [](const Image &img) { return CornersAre(img, DEFAULT_BG); }));
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(browser.Pump([&] { return engine.Has("painted"); }, 20)) << vyrtest::LogText();

    // Two seconds of looks at least, and on until the status has changed
    // often enough: how many looks fit in a second is the machine's.
    std::set<std::string> statuses;
    auto least = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto most = least + std::chrono::seconds(28);
    int looks = 0;
    for (auto now = std::chrono::steady_clock::now();
         now < least || (statuses.size() <= 10 && now < most); now = std::chrono::steady_clock::now()) {
        browser.Pump([] { return false; }, 0.05);
        Image img = browser.Capture(el);
        ASSERT_TRUE(CornersAre(img, 0xff8000) && img.At(W / 2, H / 2) == 0xff8000u)
            << "the face drew over the engine after " << looks << " looks";
        statuses.insert(Property(el, "status"));
        looks++;
    }
    EXPECT_GT(statuses.size(), 10u) << "the status kept changing meanwhile";
    EXPECT_EQ(LastStatusLine(el), "");

    SetRunning(el, false);
    ASSERT_TRUE(browser.Pump([&] { return Running(el) == 0; }));
    EXPECT_EQ(Ended(el), PLUG_ENDED_ENGINE);
    EXPECT_TRUE(WaitImage(el, [](const Image &img) { return CornersAre(img, DEFAULT_BG); }));
    EXPECT_TRUE(browser.Pump([&] {
        return LastStatusLine(el) == "Vyrmark: the game has ended";
    }));
}

// "running" off and on at once restarts the engine; the page reads 1 all
// along, and the face is not drawn over the new engine either.
TEST_F(FaceTest, RunningOffAndOnRestarts)
{
    Element *el = Embed({}, 20, 20, W, H);
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == 1; }));
    for (int round = 2; round <= 4; round++) {
        ASSERT_TRUE(browser.Pump([&] { return engine.Count(WindowCommand(W, H, el->window)) ==
                                              round - 1; }));
        SetRunning(el, false);
        SetRunning(el, true);
        EXPECT_EQ(Running(el), 1);
        ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == round; })) << vyrtest::LogText();
    }
}

// The browser destroys the element's widget while the engine downloads: the
// wakes that follow draw nothing into the gone window, and the instance's
// end is clean.
TEST_F(FaceTest, AWindowTheBrowserDestroyedIsLeftAlone)
{
    GateServer server(vyrtest::ReadFile(VYR_TESTENGINE));
    server.Allow(server.body.size() / 3);
    DownloadFrom(server.Url());
    Element *el = Embed({}, 20, 20, W, H);
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(WaitImage(el, [](const Image &img) { return BarFill(img) > 0.3; }));
    browser.ReplaceWidget(el, false);
    long requests = browser.xrequests.load();
    server.Allow(server.body.size() / 2);
    // Progress keeps waking the main thread, which draws nothing: the wakes
    // that come after the new bytes have run, and made no X request.
    std::string half = std::to_string(server.body.size() / 2);
    int woken = 0;
    ASSERT_TRUE(browser.Pump([&] {
        if (!woken && Property(el, "status").find(half) != std::string::npos)
            woken = browser.asyncrun;
        return woken && browser.asyncrun >= woken + 2;
    }));
    EXPECT_EQ(browser.xrequests.load(), requests) << "no drawing into a gone window";
    // The rest comes and the engine starts, with no window to draw in; the
    // session closes the download, so no thread of it outlives the test.
    server.Allow(UINT64_MAX);
    ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == 1; }, 20)) << vyrtest::LogText();
    EXPECT_EQ(browser.Destroy(el), NPERR_NO_ERROR);
}

} // namespace
} // namespace testbrowser
