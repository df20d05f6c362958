// vyr_pagedemo: tools/demo.sh's page. The test browser loads the given
// plug-in library, embeds one 640x480 element and clicks it; with no engine
// in HOME the plug-in downloads one, and the element's face shows the
// download. Saves the face mid-download and, with --engine, the engine
// drawing in the element afterwards, both as binary PPM.
//
//   vyr_pagedemo --library PATH --face OUT.ppm [--engine OUT2.ppm]
//
// HOME and the engine's URL and digest come from the environment. Exits 0
// with every picture saved, 1 when a step does not happen in time, 2 on a
// bad command line.
#include "testbrowser.h"

#include "npfacelayout.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using testbrowser::Browser;
using testbrowser::Element;
using testbrowser::Image;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 640;
constexpr int HEIGHT = 480;
// The face's colours: the page sets the background, the foreground is the
// plug-in's default.
constexpr uint32_t FACE_BG = 0x1b2b3c;
constexpr uint32_t FACE_FG = static_cast<uint32_t>(NPFACE_DEFAULT_FG);
// A new window of the engine's shows the X server's black until the engine
// has filled it: no proof of a drawing yet.
constexpr uint32_t FRESH_WINDOW = 0x000000;

// Deadlines, in seconds: wide, since a loaded machine only makes them slower.
constexpr double FACE_SECONDS = 60;
constexpr double ENGINE_SECONDS = 60;

// A terminating signal ends the waits, so the way out (which stops the X
// server) is the usual one.
volatile sig_atomic_t stopping = 0;
// Killed from a crash's handler, where nothing else may run.
volatile pid_t xserverpid = -1;

void OnStop(int)
{
    stopping = 1;
}

void OnCrash(int sig)
{
    if (xserverpid > 0)
        kill(xserverpid, SIGTERM);
    signal(sig, SIG_DFL);
    raise(sig);
}

void HandleSignals()
{
    struct sigaction stop{};
    stop.sa_handler = OnStop;
    stop.sa_flags = SA_RESTART; // poll, which Pump waits in, still returns early
    sigemptyset(&stop.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &stop, nullptr);
    struct sigaction crash{};
    crash.sa_handler = OnCrash;
    sigemptyset(&crash.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &crash, nullptr);
}

// The element's "status", read as a page's script does.
std::string StatusText(Browser &browser, Element *el)
{
    NPObject *obj = browser.ScriptObject(el);
    NPVariant v{};
    std::string text;
    if (obj && browser.GetProperty(obj, browser.Id("status"), &v))
        text = testbrowser::Text(v);
    browser.ReleaseVariant(&v);
    browser.ReleaseObject(obj);
    return text;
}

// N and M of "Download pending. At N of M.", the whole text.
bool Progress(const std::string &status, unsigned *received, unsigned *total)
{
    if (std::sscanf(status.c_str(), "Download pending. At %u of %u.", received, total) != 2)
        return false;
    char again[96];
    std::snprintf(again, sizeof again, "Download pending. At %u of %u.", *received, *total);
    return status == again && *total > 0;
}

// Pixels of the progress bar's fill in image: the foreground from the bar's
// inner left edge, then the background to its inner right edge, along its
// middle row. -1 when the bar is not partly filled like that.
int BarFill(const Image &image)
{
    if (image.width != WIDTH || image.height != HEIGHT)
        return -1;
    constexpr NpFaceRect bar = NPFace_BarRect(WIDTH, HEIGHT);
    const int row = bar.y + bar.height / 2;
    const int left = bar.x + NPFACE_BAR_INSET;
    const int right = bar.x + bar.width - NPFACE_BAR_INSET; // past the last inner pixel
    int x = left;
    while (x < right && image.At(x, row) == FACE_FG)
        x++;
    const int filled = x - left;
    if (filled == 0 || x == right)
        return -1;
    for (; x < right; x++)
        if (image.At(x, row) != FACE_BG)
            return -1;
    return filled;
}

// Captures at most this often while waiting: a capture reads every pixel.
bool CaptureDue(Clock::time_point *next)
{
    auto now = Clock::now();
    if (now < *next)
        return false;
    *next = now + std::chrono::milliseconds(20);
    return true;
}

bool WritePpm(const Image &image, const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::fprintf(f, "P6\n%d %d\n255\n", image.width, image.height);
    std::string rgb;
    rgb.reserve(image.pixels.size() * 3);
    for (uint32_t p : image.pixels) {
        rgb += static_cast<char>(p >> 16 & 0xff);
        rgb += static_cast<char>(p >> 8 & 0xff);
        rgb += static_cast<char>(p & 0xff);
    }
    bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    return std::fclose(f) == 0 && ok;
}

int Fail(const std::string &what)
{
    std::fprintf(stderr, "vyr_pagedemo: %s\n", stopping ? "stopped by a signal" : what.c_str());
    return 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: vyr_pagedemo --library PATH --face OUT.ppm [--engine OUT2.ppm]\n");
    return 2;
}

int Run(Browser &browser, const std::string &facepath, const std::string &enginepath)
{
    std::string error;
    bool started = browser.Start(&error);
    xserverpid = browser.xserver.pid;
    if (!started)
        return Fail("the test browser did not start: " + error);
    if (browser.Initialize() != NPERR_NO_ERROR)
        return Fail("NP_Initialize failed");

    char bg[16];
    std::snprintf(bg, sizeof bg, "#%06x", FACE_BG);
    Element *el = browser.AddElement(20, 20, WIDTH, HEIGHT);
    if (browser.New(el, {{"game", "q2"}, {"server", "127.0.0.1:27910"}, {"boxbgcolor", bg}}) !=
        NPERR_NO_ERROR)
        return Fail("NPP_New failed");
    if (browser.SetWindow(el) != NPERR_NO_ERROR)
        return Fail("NPP_SetWindow failed");
    if (stopping)
        return Fail("");
    if (!browser.Click(el, 1))
        return Fail("the click was not dispatched");

    // The status first says the download is between a quarter and three
    // quarters; then a capture must show a bar filled at least that far, so
    // the picture is of a face drawn for that progress or later.
    constexpr NpFaceRect bar = NPFace_BarRect(WIDTH, HEIGHT);
    constexpr int inner = bar.width - 2 * NPFACE_BAR_INSET;
    int atleast = -1;
    std::string status;
    Image face;
    auto next = Clock::now();
    bool caught = browser.Pump(
        [&] {
            if (stopping)
                return true;
            if (atleast < 0) {
                status = StatusText(browser, el);
                unsigned received, total;
                if (!Progress(status, &received, &total) ||
                    4ull * received < total || 4ull * received > 3ull * total)
                    return false;
                // Worked out as the face does, so that the same count gives the same pixels.
                double done = static_cast<double>(received) / total;
                atleast = static_cast<int>(inner * done);
            }
            if (!CaptureDue(&next))
                return false;
            Image image = browser.Capture(el);
            if (BarFill(image) < atleast)
                return false;
            face = std::move(image);
            return true;
        },
        FACE_SECONDS);
    if (!caught || stopping)
        return Fail(atleast < 0 ? "the download was not seen between a quarter and three "
                                  "quarters (status \"" + status + "\")"
                                : "the face did not show the download's bar");
    if (!WritePpm(face, facepath))
        return Fail("cannot write " + facepath);

    if (!enginepath.empty()) {
        // The face draws only its two colours; the engine draws others.
        Image drawn;
        next = Clock::now();
        bool engine = browser.Pump(
            [&] {
                if (stopping)
                    return true;
                if (!CaptureDue(&next))
                    return false;
                Image image = browser.Capture(el);
                if (image.width != WIDTH || image.height != HEIGHT)
                    return false;
                uint32_t centre = image.At(WIDTH / 2, HEIGHT / 2);
                if (centre == FACE_BG || centre == FACE_FG || centre == FRESH_WINDOW)
                    return false;
                drawn = std::move(image);
                return true;
            },
            ENGINE_SECONDS);
        if (!engine || stopping)
            return Fail("the engine did not draw in the element (status \"" +
                        StatusText(browser, el) + "\")");
        if (!WritePpm(drawn, enginepath))
            return Fail("cannot write " + enginepath);
    }

    // NPP_Destroy returns once the session, and with it the engine, has ended.
    if (browser.Destroy(el) != NPERR_NO_ERROR)
        return Fail("NPP_Destroy failed");
    browser.InvalidateObjects(el);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string library, facepath, enginepath;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            return Usage();
        if (a == "--library")
            library = argv[++i];
        else if (a == "--face")
            facepath = argv[++i];
        else if (a == "--engine")
            enginepath = argv[++i];
        else
            return Usage();
    }
    if (library.empty() || facepath.empty())
        return Usage();
    HandleSignals();
    int status;
    {
        // Its end shuts the plug-in down and stops the X server.
        Browser browser;
        browser.librarypath = library;
        status = Run(browser, facepath, enginepath);
    }
    xserverpid = -1;
    return status;
}
