// The test browser's own machinery, which the other browser tests trust: the
// thread-async call, the off-thread counts, pixel read-back, the painting
// test engine and the gated server.
#include "browser_fixture.h"
#include "gateserver.h"

#include <X11/Intrinsic.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testbrowser {
namespace {

// The slots and the order vector live on this test's stack, so the calls must have run before the
// test returns. Joining the other thread first means that order, slots and counters are read while
// no thread is writing them.
TEST_F(BrowserTest, AsyncCallsFromAThreadRunOnTheMainThreadInOrder)
{
    // The entry is null when the browser does not offer it, and the thread below calls through it
    // unchecked.
    ASSERT_NE(browser.bfuncs->pluginthreadasynccall, nullptr);
    struct Slot {
        std::vector<int> *order;
        int number;
        std::thread::id ran;
    };
    std::vector<int> order;
    Slot slots[3] = {{&order, 1, {}}, {&order, 2, {}}, {&order, 3, {}}};
    // It captures nothing, so it converts to the plain function pointer the browser takes; what it
    // needs comes through the slot pointer.
    auto run = [](void *p) {
        auto *slot = static_cast<Slot *>(p);
        slot->order->push_back(slot->number);
        slot->ran = std::this_thread::get_id();
    };
    // Later checks compare against these starting values, so calls counted before this point do
    // not matter.
    int queued = browser.asynccalls, ran = browser.asyncrun;
    std::thread other([&] {
        for (auto &slot : slots)
            browser.bfuncs->pluginthreadasynccall(nullptr, run, &slot);
    });
    // After join all three calls are queued, which makes the exact count below possible.
    other.join();
    EXPECT_EQ(browser.asynccalls, queued + 3);
    EXPECT_TRUE(order.empty()) << "runs only in Pump";

    ASSERT_TRUE(browser.Pump([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    for (auto &slot : slots)
        EXPECT_EQ(slot.ran, std::this_thread::get_id());
    EXPECT_EQ(browser.asyncrun, ran + 3);
}

// This is a plain TEST with its own Browser because offerasynccall has to be cleared before Start,
// after which the function table is read.
TEST(BrowserInfra, NoAsyncCallWhenNotOffered)
{
    Browser browser;
    browser.offerasynccall = false;
    std::string error;
    ASSERT_TRUE(browser.Start(&error)) << error;
    EXPECT_EQ(browser.bfuncs->pluginthreadasynccall, nullptr);
    // The condition holds from the start, so this asks only that Pump still works without the
    // async entry.
    EXPECT_TRUE(browser.Pump([] { return true; }));
}

TEST_F(BrowserTest, BrowserCallsFromAnotherThreadAreCounted)
{
    int off = browser.offmain;
    size_t calls = browser.offmaincalls.size(), statuses = browser.statuses.size();
    // The pointer is only a marker: the test compares it with the recorded instance and does not
    // read through it.
    NPP instance = reinterpret_cast<NPP>(&browser);
    browser.bfuncs->status(instance, "from main");
    // A status call from the main thread is recorded in statuses but leaves the off-thread count
    // alone.
    EXPECT_EQ(browser.offmain, off);
    std::thread other([&] {
        browser.bfuncs->uagent(nullptr);
        browser.bfuncs->status(nullptr, "from elsewhere");
    });
    other.join();

    EXPECT_EQ(browser.offmain, off + 2);
    // ASSERT here, because the next lines index the two new entries. They start at calls, the size
    // before the thread ran.
    ASSERT_EQ(browser.offmaincalls.size(), calls + 2);
    EXPECT_EQ(browser.offmaincalls[calls], "uagent");
    EXPECT_EQ(browser.offmaincalls[calls + 1], "status");
    // Two more in all: the main thread's call comes first, since the other thread was started
    // after it.
    ASSERT_EQ(browser.statuses.size(), statuses + 2);
    EXPECT_EQ(browser.statuses[statuses].instance, instance);
    EXPECT_EQ(browser.statuses[statuses].text, "from main");
    EXPECT_TRUE(browser.statuses[statuses].mainthread);
    EXPECT_EQ(browser.statuses[statuses + 1].text, "from elsewhere");
    EXPECT_FALSE(browser.statuses[statuses + 1].mainthread);
    // The fixture's end checks the plug-in's calls; these were the test's.
    browser.offmain = 0;
    // Counter and list grow together, so both are emptied together.
    browser.offmaincalls.clear();
}

// Each request function on the browser's display reaches the after-function,
// and one made on another thread counts as off the main thread. The main
// thread waits in join meanwhile, so Xlib never has two callers at once.
TEST_F(BrowserTest, DisplayRequestsFromAnotherThreadAreCounted)
{
    Element *el = browser.AddElement(20, 20, 80, 40);
    auto *dpy = static_cast<Display *>(browser.display);
    long requests = browser.xrequests, off = browser.xoffmain;
    // One request from the main thread sets the baseline: the total rises by 1 and the off-thread
    // count stays. It is also the 1 subtracted in the last check.
    XNoOp(dpy);
    EXPECT_EQ(browser.xrequests, requests + 1);
    EXPECT_EQ(browser.xoffmain, off);

    // The thread writes these and the main thread reads them only after join, so they need no
    // lock.
    long fill = 0, draw = 0, noop = 0;
    std::thread other([&] {
        GC gc = XCreateGC(dpy, el->window, 0, nullptr);
        // Creating the GC is a request too, so the count is taken after it to leave the fill alone
        // in the difference.
        long before = browser.xoffmain;
        XFillRectangle(dpy, el->window, gc, 0, 0, 10, 10);
        fill = browser.xoffmain - before;
        XDrawString(dpy, el->window, gc, 2, 20, "vyr", 3);
        // Both earlier amounts come off. With xoffmain at 1 after XCreateGC, the fill makes it 2
        // and the text 3, so draw is 3 - 1 - 1 = 1.
        draw = browser.xoffmain - before - fill;
        XFreeGC(dpy, gc);
        // Taken anew, so that XFreeGC's request does not end up in noop.
        before = browser.xoffmain;
        XNoOp(dpy);
        noop = browser.xoffmain - before;
    });
    other.join();
    EXPECT_EQ(fill, 1);
    EXPECT_EQ(draw, 1);
    EXPECT_EQ(noop, 1);
    // With one request for each of the thread's five calls, xoffmain grows by 5 and xrequests by
    // 6, the sixth being the main thread's XNoOp.
    EXPECT_EQ(browser.xoffmain - off, browser.xrequests - requests - 1)
        << "every request of the other thread, none of the main thread's";
    browser.xoffmain = 0; // the test's own, not the plug-in's
}

// The pixel of a colour as the server allocates it, independent of Capture.
unsigned long AllocPixel(Display *dpy, unsigned short r, unsigned short g, unsigned short b)
{
    XColor colour{};
    colour.red = r;
    colour.green = g;
    colour.blue = b;
    // The server writes the pixel into colour, so the callers need not know how the visual lays
    // out its channels.
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &colour);
    return colour.pixel;
}

TEST_F(BrowserTest, CaptureReadsBackWhatWasDrawnAndExposeClears)
{
    Element *el = browser.AddElement(40, 40, 64, 48);
    auto *dpy = static_cast<Display *>(browser.display);
    GC gc = XCreateGC(dpy, el->window, 0, nullptr);
    // X channels have 16 bits. Repeating the byte, 0x1a as 0x1a1a, scales it to the full range,
    // and its high byte is again the 0x1a expected in the image.
    XSetForeground(dpy, gc, AllocPixel(dpy, 0x1a1a, 0x2b2b, 0x3c3c));
    XFillRectangle(dpy, el->window, gc, 0, 0, 64, 48);
    XSetForeground(dpy, gc, AllocPixel(dpy, 0xf0f0, 0x8080, 0x0000));
    // Covers x 5 to 14 and y 7 to 16. So (5, 7) and (14, 16) are its corners, (15, 7) is just
    // outside, and 10 * 10 = 100 pixels have its colour.
    XFillRectangle(dpy, el->window, gc, 5, 7, 10, 10);
    XFreeGC(dpy, gc);
    // Waits until the server has carried out the drawing, so the capture cannot show an earlier
    // state.
    XSync(dpy, False);

    Image image = browser.Capture(el);
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 48);
    EXPECT_EQ(image.At(0, 0), 0x1a2b3cu);
    EXPECT_EQ(image.At(63, 47), 0x1a2b3cu);
    EXPECT_EQ(image.At(5, 7), 0xf08000u);
    EXPECT_EQ(image.At(14, 16), 0xf08000u);
    EXPECT_EQ(image.At(15, 7), 0x1a2b3cu);
    EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 0xf08000u), 100);

    // Cleared to the widget's background, which the colormap tells.
    Pixel background = 0;
    Arg arg;
    // XtGetValues stores through this address, so the variable must have the resource's own type,
    // Pixel.
    XtSetArg(arg, XtNbackground, &background);
    XtGetValues(static_cast<Widget>(el->widget), &arg, 1);
    XColor colour{};
    colour.pixel = background;
    XQueryColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &colour);
    // Keeps the high byte of each 16-bit channel and packs them as 0xRRGGBB, the form Capture
    // gives. Shifts bind tighter than the bars and run left to right: red 0xd4d4 becomes 0xd4,
    // then 0xd40000.
    uint32_t rgb = static_cast<uint32_t>(colour.red >> 8 << 16 | colour.green >> 8 << 8 |
                                         colour.blue >> 8);
    // Read before Expose, so that the wait sees this expose and not an earlier one.
    int exposes = el->exposes;
    browser.Expose(el);
    ASSERT_TRUE(browser.Pump([&] { return el->exposes > exposes; }));
    image = browser.Capture(el);
    ASSERT_EQ(image.pixels.size(), 64u * 48u);
    EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), rgb), 64 * 48);
}

// The engine the plug-in starts paints the window it is handed.
TEST_F(BrowserTest, PaintingEngineFillsTheElementsWindow)
{
    // Set before the click, because a process gets its environment when it is started.
    vyrtest::ScopedEnv paint("VYRTE_PAINT", "3366cc");
    Element *el = Embed();
    ASSERT_TRUE(browser.Click(el, 1));
    // Without this wait the capture could come before the engine has painted.
    ASSERT_TRUE(EngineGot("painted")) << vyrtest::ReadFile(engine.record);
    Image image = browser.Capture(el);
    ASSERT_EQ(image.width, 200);
    ASSERT_EQ(image.height, 120);
    // All 24000 pixels must match, so an engine that painted only part of the window fails.
    EXPECT_EQ(std::count(image.pixels.begin(), image.pixels.end(), 0x3366ccu), 200 * 120);
}

// ---- GateServer, through plain sockets -------------------------------------------

std::string Pattern(size_t size)
{
    std::string text(size, 0);
    // As 251 is prime, the bytes repeat only every 251 positions: i = 0, 1 and 36 give 0, 7 and 1.
    // Data from a wrong offset therefore differs, unless it is off by a multiple of 251.
    for (size_t i = 0; i < size; i++)
        text[i] = static_cast<char>(i * 7 % 251);
    return text;
}

// One connection to the server, and everything read from it.
struct Client {
    explicit Client(int port)
    {
        // Close-on-exec keeps the descriptor out of programs started meanwhile, which would
        // otherwise hold the connection open.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A failed connect only leaves connected false; the test has to check it, or notice at its
        // first Send.
        connected = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd); }
    // The destructor closes fd, so a copy would close the same descriptor twice.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool Send(const std::string &text)
    {
        // With MSG_NOSIGNAL, a connection the peer has closed gives false instead of a SIGPIPE
        // that ends the test program. A partly sent text counts as failure too.
        return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Reads until cond holds, the server closes or 10 seconds have passed.
    bool ReadUntil(const std::function<bool()> &cond)
    {
        // Fixed once for the whole call, so data that trickles in does not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The condition is tried before any read, so bytes already in got can satisfy it without
        // touching the socket.
        while (!cond() && !closed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{fd, POLLIN, 0};
            // The time left is tested first because poll takes a negative timeout as "wait
            // forever".
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both end
            // the connection for the tests.
            if (n <= 0)
                closed = true;
            else
                got.append(buffer, static_cast<size_t>(n));
        }
        // Asked again rather than assumed: the last bytes may have met the condition just as the
        // server closed.
        return cond();
    }
    bool ReadToEnd()
    {
        // False means the server still had the connection open when the wait ended.
        return ReadUntil([&] { return closed; });
    }
    std::string Head() const
    {
        // Keeps the closing blank line, so a search for "\r\nName: value\r\n" also finds the last
        // header. Empty until the whole head has arrived.
        size_t end = got.find("\r\n\r\n");
        return end == std::string::npos ? "" : got.substr(0, end + 4);
    }
    std::string Body() const
    {
        // Empty until the head is complete, so a wait on the body's size never counts header
        // bytes.
        size_t end = got.find("\r\n\r\n");
        return end == std::string::npos ? "" : got.substr(end + 4);
    }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string got;
};

// The blank line at the end completes the request. The tests also compare this text with what the
// server recorded.
const char *GET = "GET /engine HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(BrowserGateServer, SendsOnlyWhatIsAllowed)
{
    const std::string body = Pattern(100000);
    GateServer server(body);
    ASSERT_NE(server.port, 0);
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.port) + "/engine");
    // Needed before the request: RangesFromAnOffset never calls Allow and receives its whole body,
    // so the gate starts open.
    server.Allow(1000);
    Client client(server.port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(client.Send(GET));
    ASSERT_TRUE(client.ReadUntil([&] { return client.Body().size() >= 1000; }));
    // Sent counts once send has returned, a moment after the bytes can arrive.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return server.Sent() >= 1000; }));
    // The wait above accepts more than 1000, and this exact check then catches a server that sent
    // too much.
    EXPECT_EQ(server.Sent(), 1000u);
    EXPECT_EQ(client.Head(), "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nETag: \"gate1\"\r\n"
                             "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
                             "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n");

    // The limit is a total and not an addition: going from 1000 to 50000 releases 49000 more
    // bytes.
    server.Allow(50000);
    ASSERT_TRUE(client.ReadUntil([&] { return client.Body().size() >= 50000; }));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return server.Sent() >= 50000; }));
    EXPECT_EQ(server.Sent(), 50000u);
    EXPECT_FALSE(client.closed);
    server.Allow(body.size());
    ASSERT_TRUE(client.ReadToEnd());
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 100000 bytes.
    EXPECT_TRUE(client.Body() == body);
    EXPECT_EQ(server.Sent(), body.size()); // counted before the close
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], GET);
    EXPECT_EQ(server.Connections(), 1);
}

TEST(BrowserGateServer, RangesFromAnOffset)
{
    const std::string body = Pattern(100000);
    GateServer server(body);
    Client same(server.port);
    // From offset 60000 of 100000 bytes, 40000 remain and the last index is 99999. The If-Range
    // tag matches the server's ETag, so the range is honoured.
    ASSERT_TRUE(same.Send("GET /engine HTTP/1.1\r\nRange: bytes=60000-\r\n"
                          "If-Range: \"gate1\"\r\n\r\n"));
    ASSERT_TRUE(same.ReadToEnd());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(same.Head().rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << same.Head();
    EXPECT_NE(same.Head().find("\r\nContent-Range: bytes 60000-99999/100000\r\n"),
              std::string::npos);
    EXPECT_NE(same.Head().find("\r\nContent-Length: 40000\r\n"), std::string::npos);
    EXPECT_TRUE(same.Body() == body.substr(60000));

    Client plain(server.port);
    // The header name is in lower case, since HTTP ignores case there, and no If-Range is sent.
    // Offset 99999 is the last byte, so the body is one byte long.
    ASSERT_TRUE(plain.Send("GET /engine HTTP/1.1\r\nrange: bytes=99999-\r\n\r\n"));
    ASSERT_TRUE(plain.ReadToEnd());
    EXPECT_EQ(plain.Head().rfind("HTTP/1.1 206 ", 0), 0u);
    EXPECT_EQ(plain.Body(), body.substr(99999));

    // Another version of the file: the whole of this one.
    Client changed(server.port);
    ASSERT_TRUE(changed.Send("GET /engine HTTP/1.1\r\nRange: bytes=60000-\r\n"
                             "If-Range: \"other\"\r\n\r\n"));
    ASSERT_TRUE(changed.ReadToEnd());
    EXPECT_EQ(changed.Head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(changed.Body() == body);
}

TEST(BrowserGateServer, FailAndCutCloseConnections)
{
    const std::string body = Pattern(100000);
    GateServer server(body);
    server.Fail(true);
    Client refused(server.port);
    ASSERT_TRUE(refused.Send(GET));
    ASSERT_TRUE(refused.ReadToEnd());
    EXPECT_EQ(refused.got, "");
    // The request is read and recorded even though nothing is answered.
    EXPECT_EQ(server.Requests().size(), 1u);

    server.Fail(false);
    server.Allow(20000);
    Client cut(server.port);
    ASSERT_TRUE(cut.Send(GET));
    ASSERT_TRUE(cut.ReadUntil([&] { return cut.Body().size() >= 20000; }));
    // Cutting before the server has counted these bytes would make the total at the end uncertain.
    ASSERT_TRUE(vyrtest::WaitFor([&] { return server.Sent() >= 20000; }));
    server.CutNow();
    ASSERT_TRUE(cut.ReadToEnd());
    EXPECT_EQ(cut.Body().size(), 20000u);

    server.Allow(body.size());
    Client whole(server.port);
    ASSERT_TRUE(whole.Send(GET));
    ASSERT_TRUE(whole.ReadToEnd());
    EXPECT_TRUE(whole.Body() == body);
    // Sent adds up over connections, 20000 + 100000 = 120000, while the limit of 100000 still let
    // this connection have its whole body: the gate counts per connection.
    EXPECT_EQ(server.Sent(), 20000u + body.size());
    // The refused and the cut connection count as well as the whole one.
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_EQ(server.Requests().size(), 3u);
}

// Ending the server ends a connection held at the gate and one that never
// sent its request, and leaves no descriptor or thread behind.
TEST(BrowserGateServer, DestructorEndsEveryConnection)
{
    // A thread made and joined first: a sanitizer's runtime starts a thread
    // of its own with the first one the process makes.
    std::thread([] {}).join();
    // Taken before the server and the clients exist. The clients are reset before the comparison,
    // so a difference would come from the server.
    std::set<int> fds = vyrtest::OpenFds();
    int threads = vyrtest::ThreadCount();
    // Declared outside the block so that they outlive the server and can see it close their
    // connections.
    std::unique_ptr<Client> gated, quiet;
    {
        GateServer server(Pattern(1000));
        // The gate holds back only the body; the head still arrives, which the wait below relies
        // on.
        server.Allow(0);
        gated = std::make_unique<Client>(server.port);
        quiet = std::make_unique<Client>(server.port);
        ASSERT_TRUE(gated->Send(GET));
        ASSERT_TRUE(gated->ReadUntil([&] { return !gated->Head().empty(); }));
        // connect can succeed while the connection still waits in the kernel's queue, so this
        // makes sure the server has really taken both.
        ASSERT_TRUE(vyrtest::WaitFor([&] { return server.Connections() == 2; }));
    }
    EXPECT_TRUE(gated->ReadToEnd());
    EXPECT_EQ(gated->Body(), "");
    EXPECT_TRUE(quiet->ReadToEnd());
    gated.reset();
    quiet.reset();
    EXPECT_EQ(vyrtest::OpenFds(), fds);
    // Polled, because an ended thread can take a moment to leave the process's count.
    EXPECT_TRUE(vyrtest::WaitFor([&] { return vyrtest::ThreadCount() == threads; }));
}

} // namespace
} // namespace testbrowser
