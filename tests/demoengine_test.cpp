// The demo engine under a real X server: it draws inside the host's window at
// the area it is told, follows later vid_recenter lines, answers with status
// and curserver lines, and ends on "quit force" and at end of input.
#include "host_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

// After gtest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using vyrtest::Child;
using vyrtest::XServer;

// The defaults stay when a window's attributes cannot be read, so a failed lookup matches no
// expected place or size.
struct Geometry {
    int x = -1, y = -1;
    unsigned width = 0, height = 0;
    bool viewable = false;
};

// The X side of a test: a connection and a host window of 400x300.
struct DemoEngineTest : ::testing::Test {
    // As a member it outlives TearDown, which closes the connection while the server is still
    // running.
    XServer xserver;
    Display *display = nullptr;
    Window host = 0;

    void SetUp() override
    {
        ASSERT_FALSE(xserver.display.empty()) << "Xvfb did not start";
        display = XOpenDisplay(xserver.display.c_str());
        ASSERT_NE(display, nullptr);
        host = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 300, 0, 0,
                                   WhitePixel(display, DefaultScreen(display)));
        XMapWindow(display, host);
        // The engine is a client of its own, so the host window must exist on the server before
        // its id is handed over.
        XSync(display, False);
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp failed, and then display may still be null.
        if (display)
            XCloseDisplay(display);
    }

    std::vector<Window> Children(Window parent)
    {
        Window root, up, *kids = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(display, parent, &root, &up, &kids, &n)) {
            // Xlib allocates the list, so it is copied and then freed. The order is bottom to top
            // in the stack, so the last entry is the topmost window.
            out.assign(kids, kids + n);
            XFree(kids);
        }
        return out;
    }

    Geometry GeometryOf(Window w)
    {
        Geometry g;
        XWindowAttributes a;
        if (XGetWindowAttributes(display, w, &a)) {
            // The position is relative to the parent, so for the engine's window it compares
            // directly with the numbers in vid_recenter.
            g = {a.x, a.y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                 a.map_state == IsViewable};
        }
        return g;
    }

    unsigned long Pixel(Window w, int x, int y)
    {
        // An image of a window includes its visible children of the same depth, which is how the
        // host shows the engine's drawing.
        XImage *image = XGetImage(display, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return ~0ul;
        unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return p;
    }

    unsigned long Colour(const char *name)
    {
        XColor c, exact;
        // c receives the colour the server really allocated and exact the one the name stands for;
        // only c's pixel can be compared with the screen.
        XAllocNamedColor(display, DefaultColormap(display, DefaultScreen(display)), name, &c,
                         &exact);
        return c.pixel;
    }

    std::unique_ptr<Child> Start(std::vector<std::string> args = {})
    {
        // The program's path goes first, in front of the test's own arguments.
        args.insert(args.begin(), VYR_DEMOENGINE);
        return std::make_unique<Child>(args, std::vector<std::string>{"DISPLAY=" + xserver.display});
    }

    static std::string Recenter(int l, int t, int w, int h, unsigned long window)
    {
        // Large enough for any values: 13 characters of name and space, four numbers of up to 11,
        // four spaces, "0x", 16 hex digits and the newline make 80, plus the ending NUL.
        char text[96];
        std::snprintf(text, sizeof text, "vid_recenter %d %d %d %d 0x%lx\n", l, t, w, h, window);
        return text;
    }
};

TEST_F(DemoEngineTest, DrawsInsideTheHostWindowAndFollowsRecenter)
{
    auto engine = Start({"-autoupdate", "-plugin", "+join", "10.0.0.1:27500", "-q2", "-usehome"});
    ASSERT_TRUE(engine->WaitOutput("curserver 10.0.0.1:27500\n")) << engine->Output();
    // Checked without waiting, so it must already be there once the curserver line is.
    EXPECT_NE(engine->Output().find("status Demo engine started\n"), std::string::npos);

    engine->Write(Recenter(10, 20, 200, 100, host));
    ASSERT_TRUE(engine->WaitOutput("status Running Quake II, 200x100\n")) << engine->Output();
    ASSERT_EQ(Children(host).size(), 1u);
    Window child = Children(host)[0];
    Geometry g = GeometryOf(child);
    EXPECT_EQ(g.x, 10);
    EXPECT_EQ(g.y, 20);
    EXPECT_EQ(g.width, 200u);
    EXPECT_EQ(g.height, 100u);
    EXPECT_TRUE(g.viewable);
    // Its drawing shows in the host's window: the band on top, the dark
    // ground below; the host's white stays outside the area.
    unsigned long band = Colour("#d08020"), ground = Colour("#102040");
    // The area spans x 10 to 209 and y 20 to 119, so (180, 30) is 10 rows below its top, (200,
    // 115) near its bottom and (5, 5) outside. The first check waits because the drawing may reach
    // the screen after the status line.
    EXPECT_TRUE(vyrtest::WaitFor([&] { return Pixel(host, 180, 30) == band; }, 5));
    EXPECT_EQ(Pixel(host, 200, 115), ground);
    EXPECT_EQ(Pixel(host, 5, 5), WhitePixel(display, DefaultScreen(display)));

    // A later line moves and resizes the same window.
    engine->Write(Recenter(50, 60, 120, 80, host));
    ASSERT_TRUE(engine->WaitOutput("status Running Quake II, 120x80\n")) << engine->Output();
    // Asks about the id found earlier, so a new window in the right place would not pass.
    EXPECT_TRUE(vyrtest::WaitFor([&] {
        Geometry m = GeometryOf(child);
        return m.x == 50 && m.y == 60 && m.width == 120 && m.height == 80;
    }, 5));
    EXPECT_EQ(Children(host).size(), 1u);

    engine->Write("quit force\n");
    EXPECT_EQ(engine->Wait(), 0);
    XSync(display, False);
    EXPECT_TRUE(Children(host).empty()) << "the engine's window outlived it";
}

TEST_F(DemoEngineTest, CommandsAnswerWithStatusAndServerLines)
{
    struct Row {
        const char *command;
        const char *answer;
    } rows[] = {
        {"connect \"192.168.1.5:27500\"", "curserver 192.168.1.5:27500\nstatus Connected to 192.168.1.5:27500\n"},
        {"qtvplay \"5@qtv.example:28000\"", "curserver 5@qtv.example:28000\nstatus Watching 5@qtv.example:28000\n"},
        {"map \"dm4\"", "status Loaded map dm4\n"},
    };
    auto engine = Start({"-autoupdate", "-plugin", "-basegame", "id1"});
    engine->Write(Recenter(0, 0, 300, 200, host));
    ASSERT_TRUE(engine->WaitOutput("status Running id1, 300x200\n")) << engine->Output();
    // Each answer contains its own row's argument, so output from an earlier row cannot satisfy a
    // later wait.
    for (const Row &row : rows) {
        engine->Write(std::string(row.command) + "\n");
        EXPECT_TRUE(engine->WaitOutput(row.answer)) << row.command << "\n" << engine->Output();
    }
    // Variable assignments are shown and otherwise taken silently.
    engine->Write("name \"player\"\ntopcolor \"4\"\n");
    // No quit is sent: end of input alone has to end the engine, with exit status 0.
    engine->CloseInput();
    EXPECT_EQ(engine->Wait(), 0) << "end of input ends the engine";
}

TEST_F(DemoEngineTest, WindowZeroOpensATopLevelWindowOfItsOwn)
{
    // The root window already holds the host window, so the test counts what is added to it.
    size_t before = Children(DefaultRootWindow(display)).size();
    auto engine = Start({"-autoupdate", "-plugin", "+map", "start", "-quake"});
    // With no window and no size given, the engine picks 640x480 itself.
    engine->Write("vid_recenter 0 0 0 0 0x0\n");
    ASSERT_TRUE(engine->WaitOutput("status Running Quake, 640x480\n")) << engine->Output();
    std::vector<Window> top = Children(DefaultRootWindow(display));
    ASSERT_EQ(top.size(), before + 1);
    // A new window is placed on top of its siblings, hence the last entry.
    Window own = top.back();
    char *name = nullptr;
    ASSERT_TRUE(XFetchName(display, own, &name));
    EXPECT_STREQ(name, "VYR demo engine");
    XFree(name);
    EXPECT_EQ(GeometryOf(own).width, 640u);

    // Moving into a host window closes the top-level window.
    engine->Write(Recenter(0, 0, 100, 100, host));
    ASSERT_TRUE(engine->WaitOutput("status Running Quake, 100x100\n"));
    // Checked without waiting: the old window must be gone by the time the new status line is out.
    EXPECT_EQ(Children(DefaultRootWindow(display)).size(), before);
    EXPECT_EQ(Children(host).size(), 1u);
    engine->Write("quit force\n");
    EXPECT_EQ(engine->Wait(), 0);
}

TEST_F(DemoEngineTest, AMissingHostWindowIsReportedAndTheEngineCarriesOn)
{
    auto engine = Start();
    // Creating and destroying a window yields a well-formed id that no longer names anything.
    Window gone = XCreateSimpleWindow(display, host, 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(display, gone);
    // Makes sure the server has destroyed the window before the engine hears of it; otherwise the
    // engine might still find it alive.
    XSync(display, False);
    engine->Write(Recenter(0, 0, 50, 50, gone));
    // Matches only the start of the line, leaving the rest of the message free.
    ASSERT_TRUE(engine->WaitOutput("status Cannot draw: no window")) << engine->Output();
    engine->Write(Recenter(0, 0, 50, 50, host));
    EXPECT_TRUE(engine->WaitOutput("status Running Quake, 50x50\n")) << engine->Output();
    engine->Write("quit force\n");
    EXPECT_EQ(engine->Wait(), 0);
}

// Uses no fixture, so no X server is started, and DISPLAY names one that cannot be reached.
TEST(DemoEngineNoDisplay, KeepsThePipeContractWithoutAnXServer)
{
    Child engine({VYR_DEMOENGINE, "+join", "10.1.1.1"}, {"DISPLAY=:999999"});
    ASSERT_TRUE(engine.WaitOutput("status No X display; reading commands only\ncurserver 10.1.1.1\n"))
        << engine.Output();
    // The window line cannot be carried out here. The answer to the connect after it shows that
    // the engine went on reading.
    engine.Write("vid_recenter 0 0 10 10 0x0\nconnect \"10.2.2.2\"\n");
    EXPECT_TRUE(engine.WaitOutput("curserver 10.2.2.2\n"));
    engine.CloseInput();
    EXPECT_EQ(engine.Wait(), 0);
}

} // namespace
