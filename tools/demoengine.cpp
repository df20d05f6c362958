// The demo engine: a small program that keeps the engine's side of the
// plug-in's contract for real, so a host can be seen working end to end.
//
// It reads console commands, one per line, on its standard input. On
// "vid_recenter L T W H 0xWINDOW" it draws into a child window of its own at
// that area inside the given X window (window 0x0: a top-level window of its
// own), and follows later "vid_recenter" lines. What it draws: the game and
// the mode and target from its argument vector, the window it sits in, and the
// last commands it received. It answers with "status ..." and "curserver ..."
// lines on its standard output, and quits on "quit force" and at end of input,
// closing its X connection first.
//
// Without an X display it still keeps the pipe contract and says so in its
// status line.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// How many received commands the window shows.
constexpr size_t DEMO_SHOWN_COMMANDS = 8;
// Longest input line kept; the rest of a longer line is dropped.
constexpr size_t DEMO_MAX_LINE = 1023;
// Size of the engine's own top-level window when the host gives none.
constexpr int DEMO_DEFAULT_WIDTH = 640;
constexpr int DEMO_DEFAULT_HEIGHT = 480;

// What the argument vector asked for.
struct DemoArgs {
    std::string game = "Quake";   // the game named by -quake, -q2, ... or -basegame
    std::string mode = "idle";    // join, stream, map or idle
    std::string target;           // the server, stream or map
    std::string extra;            // -addbasegame names, -manifest text
};

// The engine's X side: the display and the window it draws into.
struct DemoWindow {
    Display *display = nullptr;
    Window parent = 0;     // the host's window, or the root for a window of our own
    Window window = 0;     // our window, 0 before the first vid_recenter
    bool toplevel = false; // window is a top-level window of our own
    int left = 0, top = 0, width = 0, height = 0;
    GC gc = nullptr;
    XFontStruct *font = nullptr;
    unsigned long background = 0, band = 0, text = 0, dim = 0; // colours, allocated once
    Atom wmdelete = 0;
};

DemoArgs args;
DemoWindow demo;
std::deque<std::string> commands; // newest last
std::string currentserver;
std::string status;
int framecount = 0;               // redraws so far, drawn as a small counter
bool xerror = false;              // an X request failed since the last check

int OnXError(Display *, XErrorEvent *event)
{
    // A host window that went away makes our requests fail; the engine carries
    // on and waits for the next vid_recenter.
    if (event->error_code == BadWindow)
        xerror = true;
    return 0;
}

void WriteLine(const std::string &line)
{
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(1, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the host has gone; the end of input will follow
        done += static_cast<size_t>(n);
    }
}

void SetStatus(const std::string &text)
{
    if (text == status)
        return;
    status = text;
    WriteLine("status " + text);
}

void SetServer(const std::string &server)
{
    currentserver = server;
    WriteLine("curserver " + server);
}

// Reads the argument vector the plug-in builds: flags and their values, in
// any order; unknown words are passed over.
void ParseArgs(int argc, char **argv)
{
    static constexpr struct {
        const char *flag;
        const char *game;
    } games[] = {
        {"-quake", "Quake"},     {"-q2", "Quake II"},   {"-q3", "Quake III"},
        {"-halflife", "Half-Life"}, {"-hexen2", "Hexen II"}, {"-nexuiz", "Nexuiz"},
    };
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        bool matched = false;
        for (const auto &g : games)
            if (a == g.flag) {
                args.game = g.game;
                matched = true;
            }
        if (matched || !next)
            continue;
        if (a == "-basegame") {
            args.game = next;
        } else if (a == "+join") {
            args.mode = "join";
            args.target = next;
        } else if (a == "+qtvplay") {
            args.mode = "stream";
            args.target = next;
        } else if (a == "+map") {
            args.mode = "map";
            args.target = next;
        } else if (a == "-addbasegame") {
            args.extra += std::string(args.extra.empty() ? "" : ", ") + "+" + next;
        } else if (a == "-manifest") {
            args.extra += std::string(args.extra.empty() ? "" : ", ") + "manifest " + next;
        } else {
            continue;
        }
        i++;
    }
}

void Draw()
{
    if (!demo.display || !demo.window)
        return;
    Display *d = demo.display;
    Window w = demo.window;
    unsigned long background = demo.background, band = demo.band, text = demo.text,
                  dim = demo.dim;

    int lineheight = demo.font ? demo.font->ascent + demo.font->descent + 2 : 14;
    XSetForeground(d, demo.gc, background);
    XFillRectangle(d, w, demo.gc, 0, 0, static_cast<unsigned>(demo.width),
                   static_cast<unsigned>(demo.height));
    // A band across the top and a frame, so the drawing is plain to see.
    XSetForeground(d, demo.gc, band);
    XFillRectangle(d, w, demo.gc, 0, 0, static_cast<unsigned>(demo.width),
                   static_cast<unsigned>(lineheight + 8));
    XDrawRectangle(d, w, demo.gc, 0, 0, static_cast<unsigned>(demo.width - 1),
                   static_cast<unsigned>(demo.height - 1));

    int y = 4 + (demo.font ? demo.font->ascent : 10);
    auto line = [&](unsigned long pixel, const std::string &s) {
        XSetForeground(d, demo.gc, pixel);
        XDrawString(d, w, demo.gc, 8, y, s.data(), static_cast<int>(s.size()));
        y += lineheight;
    };
    XSetForeground(d, demo.gc, background);
    std::string title = "VYR demo engine";
    XDrawString(d, w, demo.gc, 8, y, title.data(), static_cast<int>(title.size()));
    y += lineheight + 10;

    line(text, "Game:   " + args.game);
    line(text, "Mode:   " + args.mode + (args.target.empty() ? "" : " " + args.target));
    if (!args.extra.empty())
        line(text, "Extra:  " + args.extra);
    line(text, "Server: " + (currentserver.empty() ? std::string("(none)") : currentserver));
    char where[96];
    std::snprintf(where, sizeof where, "Area:   %dx%d at %d,%d in window 0x%lx", demo.width,
                  demo.height, demo.left, demo.top, demo.toplevel ? 0ul : demo.parent);
    line(text, where);
    y += 6;
    line(dim, "Last commands:");
    for (const std::string &c : commands)
        line(text, "  " + c);

    // A small moving mark: each redraw shifts it, showing the engine is alive.
    XSetForeground(d, demo.gc, band);
    int span = demo.width > 40 ? demo.width - 40 : 1;
    XFillRectangle(d, w, demo.gc, 20 + (framecount * 16) % span, demo.height - 14, 12, 6);
    framecount++;
    XFlush(d);
}

void CloseWindow()
{
    if (demo.display && demo.window) {
        XDestroyWindow(demo.display, demo.window);
        XSync(demo.display, False);
    }
    demo.window = 0;
}

// Places the engine's window for one vid_recenter: moves and resizes it when
// the host window is the same, makes a new one when it changed.
void Recenter(int left, int top, int width, int height, unsigned long parent)
{
    if (!demo.display) {
        SetStatus("No X display; reading commands only");
        return;
    }
    Display *d = demo.display;
    bool toplevel = parent == 0;
    Window target = toplevel ? DefaultRootWindow(d) : static_cast<Window>(parent);
    if (width <= 0)
        width = toplevel ? DEMO_DEFAULT_WIDTH : 1;
    if (height <= 0)
        height = toplevel ? DEMO_DEFAULT_HEIGHT : 1;
    if (toplevel)
        left = top = 0;

    if (demo.window && (target != demo.parent || toplevel != demo.toplevel))
        CloseWindow();
    demo.parent = target;
    demo.toplevel = toplevel;
    demo.left = left;
    demo.top = top;
    demo.width = width;
    demo.height = height;

    xerror = false;
    if (demo.window) {
        XMoveResizeWindow(d, demo.window, left, top, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
    } else {
        int screen = DefaultScreen(d);
        demo.window = XCreateSimpleWindow(d, target, left, top, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), 0,
                                          BlackPixel(d, screen), BlackPixel(d, screen));
        XSelectInput(d, demo.window, ExposureMask | StructureNotifyMask);
        if (toplevel) {
            XStoreName(d, demo.window, "VYR demo engine");
            XSetWMProtocols(d, demo.window, &demo.wmdelete, 1);
        }
        XMapWindow(d, demo.window);
    }
    XSync(d, False);
    if (xerror) {
        // The host's window does not exist (any more): nothing to draw into.
        demo.window = 0;
        SetStatus("Cannot draw: no window " + std::to_string(parent));
        return;
    }
    Draw();
    char text[128];
    std::snprintf(text, sizeof text, "Running %s, %dx%d", args.game.c_str(), width, height);
    SetStatus(text);
}

// Reads a console command's first quoted or plain argument.
std::string Argument(std::string_view rest)
{
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        size_t end = rest.find('"');
        return std::string(rest.substr(0, end));
    }
    return std::string(rest.substr(0, rest.find(' ')));
}

// Handles one command; returns false when the engine is to quit.
bool Command(const std::string &line)
{
    if (line == "quit force" || line == "quit")
        return false;
    commands.push_back(line);
    while (commands.size() > DEMO_SHOWN_COMMANDS)
        commands.pop_front();

    std::string_view v = line;
    size_t space = v.find(' ');
    std::string_view word = v.substr(0, space);
    std::string_view rest = space == std::string_view::npos ? "" : v.substr(space + 1);
    if (word == "vid_recenter") {
        int l = 0, t = 0, w = 0, h = 0;
        char window[64] = "";
        if (std::sscanf(line.c_str(), "vid_recenter %d %d %d %d %63s", &l, &t, &w, &h, window) == 5) {
            // The window comes as 0x and hexadecimal digits; "(nil)" also means none.
            unsigned long id = std::strncmp(window, "0x", 2) == 0 ? std::strtoul(window, nullptr, 16) : 0;
            Recenter(l, t, w, h, id);
            return true;
        }
        SetStatus("Bad vid_recenter line");
    } else if (word == "connect") {
        args.mode = "join";
        args.target = Argument(rest);
        SetServer(args.target);
        SetStatus("Connected to " + args.target);
    } else if (word == "qtvplay") {
        args.mode = "stream";
        args.target = Argument(rest);
        SetServer(args.target);
        SetStatus("Watching " + args.target);
    } else if (word == "map") {
        args.mode = "map";
        args.target = Argument(rest);
        SetStatus("Loaded map " + args.target);
    }
    Draw();
    return true;
}

void HandleXEvents()
{
    while (demo.display && XPending(demo.display)) {
        XEvent event;
        XNextEvent(demo.display, &event);
        if (event.xany.window != demo.window)
            continue;
        if (event.type == Expose && event.xexpose.count == 0) {
            Draw();
        } else if (event.type == DestroyNotify) {
            demo.window = 0; // the host destroyed its window, and ours with it
        } else if (event.type == ConfigureNotify) {
            demo.width = event.xconfigure.width;
            demo.height = event.xconfigure.height;
        } else if (event.type == ClientMessage &&
                   static_cast<Atom>(event.xclient.data.l[0]) == demo.wmdelete) {
            CloseWindow(); // the user closed our own window; wait for a new vid_recenter
        }
    }
}

void OpenDisplay()
{
    demo.display = XOpenDisplay(nullptr);
    if (!demo.display)
        return;
    XSetErrorHandler(OnXError);
    demo.wmdelete = XInternAtom(demo.display, "WM_DELETE_WINDOW", False);
    int screen = DefaultScreen(demo.display);
    Colormap cmap = DefaultColormap(demo.display, screen);
    auto colour = [&](const char *name, unsigned long fallback) {
        XColor c, exact;
        return XAllocNamedColor(demo.display, cmap, name, &c, &exact) ? c.pixel : fallback;
    };
    demo.background = colour("#102040", BlackPixel(demo.display, screen));
    demo.band = colour("#d08020", WhitePixel(demo.display, screen));
    demo.text = colour("#f0f0f0", WhitePixel(demo.display, screen));
    demo.dim = colour("#90a0c0", WhitePixel(demo.display, screen));
    demo.font = XLoadQueryFont(demo.display, "fixed");
    demo.gc = XCreateGC(demo.display, DefaultRootWindow(demo.display), 0, nullptr);
    if (demo.font)
        XSetFont(demo.display, demo.gc, demo.font->fid);
}

void CloseDisplay()
{
    if (!demo.display)
        return;
    CloseWindow();
    if (demo.font)
        XFreeFont(demo.display, demo.font);
    if (demo.gc)
        XFreeGC(demo.display, demo.gc);
    XCloseDisplay(demo.display);
    demo.display = nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    // The host may go away before we do: a write to its closed pipe must not
    // end the engine before it has closed its X connection.
    signal(SIGPIPE, SIG_IGN);
    ParseArgs(argc, argv);
    OpenDisplay();
    SetStatus(demo.display ? "Demo engine started" : "No X display; reading commands only");
    if (args.mode == "join" || args.mode == "stream")
        SetServer(args.target);

    std::string line;
    bool quit = false;
    bool dropping = false; // the rest of an overlong line is being dropped
    while (!quit) {
        pollfd fds[2] = {{0, POLLIN, 0}, {-1, POLLIN, 0}};
        if (demo.display) {
            XFlush(demo.display);
            fds[1].fd = ConnectionNumber(demo.display);
        }
        // Redraw about once a second so the moving mark shows the engine runs.
        int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready == 0)
            Draw();
        if (fds[1].revents)
            HandleXEvents();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[512];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break; // end of input: the host has gone
        for (ssize_t i = 0; i < n && !quit; i++) {
            char c = buffer[i];
            if (c != '\n') {
                if (line.size() < DEMO_MAX_LINE)
                    line += c;
                else
                    dropping = true;
                continue;
            }
            if (!dropping)
                quit = !Command(line);
            line.clear();
            dropping = false;
        }
    }
    CloseDisplay();
    return 0;
}
