// vyrhost: a command-line host for the plug-in library. It loads the library
// with dlopen and drives one context only through Plug_GetFuncs and the host
// function table, as any program outside the library would.
//
// Threads: everything here runs on the main thread, except the status-changed
// hook, which the library calls on the session thread. The hook only writes a
// byte to a pipe; the main loop wakes, takes the context lock and reads the
// status text, "running", "ended" and "server". Calling into the table from the hook
// could deadlock with the main thread inside a setter, which holds that lock.
#include "vyrmark.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>
#include <wchar.h>

namespace {

// How a session ended: the exit status of vyrhost.
enum HostExit : int {
    EXIT_INPUT_ENDED = 0,  // end of input released the context
    EXIT_ENGINE_ENDED = 1, // the engine ended by itself
    EXIT_USAGE = 2,        // bad arguments or an unknown property
    EXIT_SETUP = 3,        // library, table, context, display or window failed
    EXIT_NO_ENGINE = 4,    // no engine to run and no download possible
    EXIT_DOWNLOAD = 5,     // the engine download failed
    EXIT_WINDOW_CLOSED = 6, // the host's window was closed or destroyed
    EXIT_INTERRUPTED = 130, // Ctrl-C (SIGINT)
    EXIT_TERMINATED = 143,  // SIGTERM
};

// Width of the progress bar, in characters between the brackets.
constexpr int BAR_WIDTH = 32;
// The total a progress text gives for a body whose length was not announced.
constexpr unsigned NO_LENGTH = 0xFFFFFFFFu;
// The span of progress samples the rate is measured over: long enough to
// smooth a link's bursts, short enough to follow a change of speed.
constexpr double RATE_WINDOW_SECONDS = 5;
// ...and shown once they span this long: a shorter span says nothing about
// the link.
constexpr double RATE_MIN_SPAN_SECONDS = 1;
// While a session runs, the main loop also looks at the context this often:
// the session's last hook call comes just before it clears "running".
constexpr int POLL_MS = 100;

const char USAGE[] =
    "Usage: vyrhost [--library PATH] [--window ID | --open-window WxH]\n"
    "               [--set NAME=VALUE]...\n"
    "\n"
    "Loads the Vyrmark plug-in library, creates a context, writes the\n"
    "properties in the order given, records the window, starts the engine\n"
    "(downloading it first when none is installed) and shows the session:\n"
    "each status text as it changes (a progress bar with the rate and the\n"
    "time left while the engine downloads, when the output is a terminal),\n"
    "and the server the engine reports.\n"
    "\n"
    "  --library PATH     the plug-in library to load (default: libnpvyr.so in\n"
    "                     ../lib/mozilla/plugins beside vyrhost, then beside it\n"
    "                     and one folder up, then where the install put it,\n"
    "                     then the loader's search path)\n"
    "  --window ID        draw into this existing X window (hexadecimal 0x...\n"
    "                     or decimal); its whole area, following its resizes\n"
    "  --open-window WxH  open a window of that size and draw into it\n"
    "                     (without either, the engine opens a window of its own)\n"
    "  --set NAME=VALUE   write a property before the start, e.g. game=q2,\n"
    "                     server=host:port, stream=..., map=..., multiple=1\n"
    "  -h, --help         this text\n"
    "\n"
    "Texts from the library, the engine or a server (status, server, property\n"
    "values) are shown with control bytes as escapes (\\r, \\n, \\t, \\xHH)\n"
    "and a backslash doubled; C1 bytes (0x80-0x9f) as \\xHH too, but inside a\n"
    "UTF-8 character in a UTF-8 locale; other bytes, UTF-8 too, as they are.\n"
    "\n"
    "Standard input, one line each, while the session runs:\n"
    "  NAME=VALUE         write a property to the running context (e.g.\n"
    "                     map=dm4, playername=me, running=0)\n"
    "  ?NAME              print the property's value\n"
    "\n"
    "End of input, Ctrl-C, closing the window or the engine's end releases\n"
    "the context. Exit status:\n"
    "  0    end of input released the context\n"
    "  1    the engine ended by itself\n"
    "  2    bad arguments or an unknown property\n"
    "  3    the library, its table, the context, the display or the window\n"
    "       could not be set up\n"
    "  4    no engine to run and no download possible (or the downloaded\n"
    "       engine could not be started)\n"
    "  5    the engine download failed\n"
    "  6    the window was closed\n"
    "  130  interrupted (Ctrl-C); 143 terminated (SIGTERM)\n"
    "\n"
    "Settings of the library, read from the environment:\n"
    "  HOME               the engine lives in $HOME/.vyr/curtestgl\n"
    "  VYR_ENGINE_URL, VYR_ENGINE_SHA256\n"
    "                     where the engine is downloaded from and the digest it\n"
    "                     must have (both set: they replace the built-in ones)\n";

// The download's bytes so far as vyrhost saw them at one moment.
struct Sample {
    double seconds; // monotonic
    unsigned bytes;
};

struct Options {
    std::string library;
    unsigned long window = 0;
    bool haswindow = false;
    int openwidth = 0, openheight = 0; // nonzero: open a window of that size
    std::vector<std::pair<std::string, std::string>> sets;
};

// The host's view of its one context.
struct Host {
    const PlugHostFuncs *funcs = nullptr;
    PlugContext *ctx = nullptr;
    Display *display = nullptr;
    Window window = 0;
    bool ownwindow = false;
    Atom wmdelete = 0;
    int width = 0, height = 0;
    bool terminal = false;  // stdout is a terminal: draw the progress bar
    bool barshown = false;  // the progress bar is on the current line
    std::string barline;    // the bar as last drawn
    // The download's progress as the texts give it, for the last drawing of
    // the bar, and its samples of the rate window.
    unsigned bargot = 0, bartotal = 0;
    std::deque<Sample> samples;
    double rate = 0;        // bytes per second, 0 while unknown
    std::string status;     // last status text shown; a new context's is empty
    std::string server;     // last server shown
    int running = 0;
    int32_t ended = PLUG_ENDED_NONE; // how the session ended, once running is 0
    int runningindex = -1, serverindex = -1, endedindex = -1;
};

int wakepipe[2] = {-1, -1};   // the hook's notices
int signalpipe[2] = {-1, -1}; // SIGINT and SIGTERM, one byte each
volatile sig_atomic_t xerror = 0;

void OnStatusChanged(void *)
{
    // The session thread: no call into the library from here.
    char c = 1;
    ssize_t ignored = write(wakepipe[1], &c, 1); // non-blocking: a full pipe is notice enough
    (void)ignored;
}

void OnSignal(int sig)
{
    char c = static_cast<char>(sig);
    int saved = errno;
    ssize_t ignored = write(signalpipe[1], &c, 1);
    (void)ignored;
    errno = saved;
    // A second Ctrl-C ends vyrhost at once.
    signal(sig, SIG_DFL);
}

int OnXError(Display *, XErrorEvent *)
{
    xerror = 1;
    return 0;
}

bool MakePipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

void Drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

bool ParseSize(const char *text, int *w, int *h)
{
    char x;
    char rest;
    return std::sscanf(text, "%d%c%d%c", w, &x, h, &rest) == 3 && (x == 'x' || x == 'X') &&
           *w > 0 && *h > 0 && *w <= 16384 && *h <= 16384;
}

// Parses the command line; returns -1 to go on, else the exit status.
int ParseOptions(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        bool takesvalue = a == "--library" || a == "--window" || a == "--open-window" || a == "--set";
        if (!takesvalue) {
            std::fprintf(stderr, "vyrhost: unknown argument \"%s\"\n%s", argv[i], USAGE);
            return EXIT_USAGE;
        }
        if (!value) {
            std::fprintf(stderr, "vyrhost: %s needs a value\n", argv[i]);
            return EXIT_USAGE;
        }
        i++;
        if (a == "--library") {
            o->library = value;
        } else if (a == "--window") {
            char *end = nullptr;
            errno = 0;
            o->window = std::strtoul(value, &end, 0);
            if (errno || !*value || *end || o->window == 0) {
                std::fprintf(stderr, "vyrhost: --window needs an X window id, not \"%s\"\n", value);
                return EXIT_USAGE;
            }
            o->haswindow = true;
        } else if (a == "--open-window") {
            if (!ParseSize(value, &o->openwidth, &o->openheight)) {
                std::fprintf(stderr, "vyrhost: --open-window needs WIDTHxHEIGHT, not \"%s\"\n",
                             value);
                return EXIT_USAGE;
            }
        } else {
            const char *eq = std::strchr(value, '=');
            if (!eq) {
                std::fprintf(stderr, "vyrhost: --set needs NAME=VALUE, not \"%s\"\n", value);
                return EXIT_USAGE;
            }
            o->sets.emplace_back(std::string(value, eq), std::string(eq + 1));
        }
    }
    if (o->haswindow && o->openwidth) {
        std::fprintf(stderr, "vyrhost: give --window or --open-window, not both\n");
        return EXIT_USAGE;
    }
    return -1;
}

std::string ExeDir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

// Loads the library: the one asked for, or the first that exists of the
// installed one, one beside vyrhost, one a folder up (the build tree), and
// the loader's own search.
void *LoadLibrary(const std::string &asked)
{
    std::vector<std::string> tries;
    if (!asked.empty()) {
        tries.push_back(asked);
    } else {
        std::string dir = ExeDir();
        for (const char *rel : {"/../lib/mozilla/plugins/libnpvyr.so", "/libnpvyr.so", "/../libnpvyr.so"})
            if (access((dir + rel).c_str(), R_OK) == 0)
                tries.push_back(dir + rel);
#ifdef VYRHOST_INSTALLED_PLUGIN
        if (access(VYRHOST_INSTALLED_PLUGIN, R_OK) == 0)
            tries.push_back(VYRHOST_INSTALLED_PLUGIN);
#endif
        tries.push_back("libnpvyr.so");
    }
    for (const std::string &path : tries) {
        if (void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            return lib;
        std::fprintf(stderr, "vyrhost: cannot load %s: %s\n", path.c_str(), dlerror());
    }
    return nullptr;
}

// Whether the user's locale (LC_ALL, LC_CTYPE, LANG) reads text as UTF-8.
// Asked without setting the process's locale, which the library shares.
locale_t Utf8Locale()
{
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        if (l && std::strcmp(nl_langinfo_l(CODESET, l), "UTF-8") != 0) {
            freelocale(l);
            l = static_cast<locale_t>(0);
        }
        return l;
    }();
    return loc;
}

// How many bytes at the start of text make one character in a UTF-8
// locale, 0 for bytes that are no character; *control tells whether it is a
// C1 control (U+0080-U+009F). In any other locale (C above all) a terminal
// takes each byte 0x80-0x9f as a C1 control, so none starts a character.
size_t Utf8Character(std::string_view text, bool *control)
{
    locale_t utf8 = Utf8Locale();
    if (!utf8)
        return 0;
    locale_t was = uselocale(utf8);
    mbstate_t state{};
    wchar_t wc = 0;
    size_t n = mbrtowc(&wc, text.data(), text.size(), &state);
    uselocale(was);
    *control = wc >= 0x80 && wc < 0xa0;
    return n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ? 0 : n;
}

// A text from the library, the engine or a server as the terminal may show
// it: control bytes (below 32, and 127) become escapes (\r, \n, \t, else
// \xHH), and so do C1 bytes (0x80-0x9f) but inside a UTF-8 character in a
// UTF-8 locale, so none can move the cursor, clear the screen or retitle the
// window; a backslash is doubled, so an escape always stands for a byte;
// printable text and other bytes above 127 (UTF-8) stay as they are.
struct NamedByte {
    char byte;
    std::string_view escape;
};
constexpr NamedByte named_bytes[] = {{'\\', "\\\\"}, {'\r', "\\r"}, {'\n', "\\n"}, {'\t', "\\t"}};

// One byte as Visible shows it; control says it is part of a control
// character whatever its value.
std::string VisibleByte(char ch, bool control)
{
    unsigned char c = static_cast<unsigned char>(ch);
    for (const NamedByte &n : named_bytes)
        if (n.byte == ch)
            return std::string(n.escape);
    if (control || c < 32 || c == 127 || (c >= 0x80 && c < 0xa0)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        return hex;
    }
    return std::string(1, ch);
}

std::string Visible(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool control = false;
        size_t n = static_cast<unsigned char>(text[i]) >= 0x80
                       ? Utf8Character(text.substr(i), &control)
                       : 0;
        if (n && !control) {
            out += text.substr(i, n);
            i += n;
            continue;
        }
        // A byte alone, or each byte of a C1 control in UTF-8 form.
        for (size_t end = i + std::max<size_t>(n, 1); i < end; i++)
            out += VisibleByte(text[i], control);
    }
    return out;
}

// Prints one line of vyrhost's own whose texts from elsewhere went through
// Visible.
void Print(Host *h, const std::string &line)
{
    if (h->barshown) {
        std::fputc('\n', stdout);
        h->barshown = false;
    }
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

double NowSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds a sample of got bytes at now and returns the rate in bytes per
// second from the oldest sample still within the window of the newest to the
// newest; 0 (unknown) while they span too short a time or no bytes came.
// Fewer bytes than before are a download begun again.
double Rate(std::deque<Sample> &samples, double now, unsigned got)
{
    if (!samples.empty() && got < samples.back().bytes)
        samples.clear();
    samples.push_back({now, got});
    while (now - samples.front().seconds > RATE_WINDOW_SECONDS)
        samples.pop_front();
    double span = now - samples.front().seconds;
    if (span < RATE_MIN_SPAN_SECONDS)
        return 0;
    return static_cast<double>(got - samples.front().bytes) / span;
}

// A size in binary units: "N bytes" below 1 KiB, else KiB or MiB with one
// decimal.
std::string Size(double bytes)
{
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024 * 1024));
    return text;
}

// "N s left" below a minute, "M min S s left" (S left out when 0) below an
// hour, else "H h M min left".
std::string TimeLeft(long long s)
{
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lld s left", s);
    else if (s < 3600 && s % 60 == 0)
        std::snprintf(text, sizeof text, "%lld min left", s / 60);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s left", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min left", s / 3600, s % 3600 / 60);
    return text;
}

// Draws the bar on the current line: with a percentage of the total when
// the body's length is known, else the bytes alone; then the rate and the
// time left once they are known. An unchanged bar is not drawn again.
void DrawBar(Host *h, unsigned got, unsigned total)
{
    char text[128];
    if (total == NO_LENGTH) {
        std::snprintf(text, sizeof text, "download %u bytes", got);
    } else {
        int filled = total ? static_cast<int>(static_cast<double>(got) * BAR_WIDTH / total) : 0;
        if (filled > BAR_WIDTH)
            filled = BAR_WIDTH;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(BAR_WIDTH - filled), '.');
        if (total)
            std::snprintf(text, sizeof text, "download [%s] %3u%%  %u of %u bytes", bar.c_str(),
                          static_cast<unsigned>(static_cast<double>(got) * 100 / total), got,
                          total);
        else
            std::snprintf(text, sizeof text, "download [%s] %u bytes", bar.c_str(), got);
    }
    std::string line = text;
    if (h->rate > 0) {
        line += ", " + Size(h->rate) + "/s";
        if (total != NO_LENGTH && total >= got) {
            double left = std::ceil(static_cast<double>(total - got) / h->rate);
            line += ", " + TimeLeft(static_cast<long long>(left));
        }
    }
    if (h->barshown && line == h->barline)
        return;
    std::printf("\r%s\033[K", line.c_str());
    std::fflush(stdout);
    h->barline = line;
    h->barshown = true;
}

// Shows the status text at every look: on a terminal a progress text as the
// bar, sampled each time so that the rate follows a download that slows or
// stalls; every other text, and every text when not on a terminal, as a line
// of its own when it changes.
void ShowStatus(Host *h, const std::string &text)
{
    bool changed = text != h->status;
    h->status = text;
    unsigned got = 0, total = 0;
    if (h->terminal &&
        std::sscanf(text.c_str(), "Download pending. At %u of %u.", &got, &total) == 2) {
        h->rate = Rate(h->samples, NowSeconds(), got);
        h->bargot = got;
        h->bartotal = total;
        DrawBar(h, got, total);
        return;
    }
    if (!changed)
        return;
    if (text == "Download completed!" && h->barshown && h->bartotal != NO_LENGTH &&
        h->bargot < h->bartotal) {
        // Every byte is in: the bar says so before the line that follows it,
        // however long ago the last progress text came.
        DrawBar(h, h->bartotal, h->bartotal);
    }
    // A later download starts its rate afresh.
    h->samples.clear();
    h->rate = 0;
    Print(h, "status: " + Visible(text));
}

// Reads the status text, "running", "ended" and "server" under the context
// lock and shows them (the status at every look, for the bar's rate). The
// session sets "ended" before it clears "running", so a 0 read here comes
// with how it ended.
void Refresh(Host *h)
{
    char status[PLUG_STATUS_SIZE];
    int32_t running = 0;
    int32_t ended = PLUG_ENDED_NONE;
    char *server = nullptr;
    h->funcs->LockPlugin(h->ctx, 1);
    std::snprintf(status, sizeof status, "%s", Plug_StatusText(h->ctx));
    h->funcs->GetInteger(h->ctx, static_cast<unsigned>(h->runningindex), &running);
    if (running)
        h->funcs->GetString(h->ctx, static_cast<unsigned>(h->serverindex), &server);
    else
        h->funcs->GetInteger(h->ctx, static_cast<unsigned>(h->endedindex), &ended);
    h->funcs->LockPlugin(h->ctx, 0);

    ShowStatus(h, status);
    if (server && *server && h->server != server) {
        h->server = server;
        Print(h, "server: " + Visible(h->server));
    }
    h->funcs->GotString(server);
    h->running = running;
    h->ended = ended;
}

// One line of standard input: NAME=VALUE writes, ?NAME reads.
void InputLine(Host *h, std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    if (line.empty() || line[0] == '#')
        return;
    if (line[0] == '?') {
        std::string name = line.substr(1);
        int index = h->funcs->FindProp(h->ctx, name.c_str());
        unsigned i = static_cast<unsigned>(index);
        char *text = nullptr;
        int32_t number = 0;
        float real = 0;
        std::string value;
        bool found = true;
        h->funcs->LockPlugin(h->ctx, 1);
        if (index >= 0 && h->funcs->GetString(h->ctx, i, &text)) {
            value = text ? text : "";
            h->funcs->GotString(text);
        } else if (index >= 0 && h->funcs->GetInteger(h->ctx, i, &number)) {
            value = std::to_string(number);
        } else if (index >= 0 && h->funcs->GetFloat(h->ctx, i, &real)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", static_cast<double>(real));
            value = buf;
        } else {
            found = false;
        }
        h->funcs->LockPlugin(h->ctx, 0);
        if (found)
            Print(h, name + "=" + Visible(value));
        else
            std::fprintf(stderr, "vyrhost: \"%s\" cannot be read\n", name.c_str());
        return;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
        std::fprintf(stderr, "vyrhost: input lines are NAME=VALUE or ?NAME, not \"%s\"\n",
                     line.c_str());
        return;
    }
    std::string name = line.substr(0, eq);
    int index = h->funcs->FindProp(h->ctx, name.c_str());
    if (index < 0) {
        std::fprintf(stderr, "vyrhost: unknown property \"%s\"\n", name.c_str());
        return;
    }
    if (!h->funcs->SetString(h->ctx, static_cast<unsigned>(index), line.c_str() + eq + 1))
        std::fprintf(stderr, "vyrhost: %s was not taken\n", line.c_str());
}

// Opens the display and the window the engine draws into; false on failure
// (already reported).
bool SetUpWindow(Host *h, const Options &o)
{
    if (!o.haswindow && !o.openwidth)
        return true;
    h->display = XOpenDisplay(nullptr);
    if (!h->display) {
        std::fprintf(stderr, "vyrhost: cannot open the X display \"%s\"\n",
                     XDisplayName(nullptr));
        return false;
    }
    XSetErrorHandler(OnXError);
    if (o.haswindow) {
        h->window = static_cast<Window>(o.window);
        XWindowAttributes a;
        xerror = 0;
        if (!XGetWindowAttributes(h->display, h->window, &a) || xerror) {
            std::fprintf(stderr, "vyrhost: there is no X window 0x%lx\n", o.window);
            return false;
        }
        h->width = a.width;
        h->height = a.height;
        XSelectInput(h->display, h->window, StructureNotifyMask);
    } else {
        int screen = DefaultScreen(h->display);
        h->width = o.openwidth;
        h->height = o.openheight;
        h->window = XCreateSimpleWindow(h->display, DefaultRootWindow(h->display), 0, 0,
                                        static_cast<unsigned>(h->width),
                                        static_cast<unsigned>(h->height), 0,
                                        BlackPixel(h->display, screen),
                                        BlackPixel(h->display, screen));
        h->ownwindow = true;
        XStoreName(h->display, h->window, "vyrhost");
        h->wmdelete = XInternAtom(h->display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(h->display, h->window, &h->wmdelete, 1);
        XSelectInput(h->display, h->window, StructureNotifyMask);
        XMapWindow(h->display, h->window);
    }
    XSync(h->display, False);
    if (xerror) {
        std::fprintf(stderr, "vyrhost: the window could not be set up\n");
        return false;
    }
    char line[64];
    std::snprintf(line, sizeof line, "window: 0x%lx %dx%d", static_cast<unsigned long>(h->window),
                  h->width, h->height);
    Print(h, line);
    return true;
}

// Handles the window's events; returns false once the window is gone.
bool WindowEvents(Host *h)
{
    while (XPending(h->display)) {
        XEvent e;
        XNextEvent(h->display, &e);
        if (e.xany.window != h->window)
            continue;
        if (e.type == ConfigureNotify &&
            (e.xconfigure.width != h->width || e.xconfigure.height != h->height)) {
            // The engine follows the window's new size.
            h->width = e.xconfigure.width;
            h->height = e.xconfigure.height;
            h->funcs->ChangeWindow(h->ctx, reinterpret_cast<void *>(h->window), 0, 0, h->width,
                                   h->height);
        } else if (e.type == DestroyNotify) {
            h->window = 0;
            h->ownwindow = false;
            return false;
        } else if (e.type == ClientMessage &&
                   static_cast<Atom>(e.xclient.data.l[0]) == h->wmdelete) {
            return false;
        }
    }
    return true;
}

// How the session ended by itself, from the library's "ended" property.
int SessionEndStatus(int32_t ended)
{
    switch (ended) {
    case PLUG_ENDED_NO_ENGINE: return EXIT_NO_ENGINE;
    case PLUG_ENDED_DOWNLOAD_FAILED: return EXIT_DOWNLOAD;
    // A running=0 line before the engine was launched (while it downloads):
    // no engine ran.
    case PLUG_ENDED_STOPPED: return EXIT_NO_ENGINE;
    default: return EXIT_ENGINE_ENDED;
    }
}

const char *EndText(int code)
{
    switch (code) {
    case EXIT_INPUT_ENDED: return "end of input";
    case EXIT_ENGINE_ENDED: return "the engine ended";
    case EXIT_NO_ENGINE: return "no engine to run";
    case EXIT_DOWNLOAD: return "the engine download failed";
    case EXIT_WINDOW_CLOSED: return "the window was closed";
    case EXIT_INTERRUPTED: return "interrupted";
    case EXIT_TERMINATED: return "terminated";
    default: return "failure";
    }
}

// The session's main loop; returns the exit status.
int Run(Host *h)
{
    std::string pending; // an input line not yet ended
    bool inputopen = true;
    for (;;) {
        pollfd fds[4] = {{wakepipe[0], POLLIN, 0},
                         {signalpipe[0], POLLIN, 0},
                         {inputopen ? 0 : -1, POLLIN, 0},
                         {h->display ? ConnectionNumber(h->display) : -1, POLLIN, 0}};
        // Xlib may already hold events it read while sending: handle those
        // before waiting on its connection, which would not wake for them.
        if (h->display && !WindowEvents(h))
            return EXIT_WINDOW_CLOSED;
        int n = poll(fds, 4, POLL_MS);
        if (n < 0 && errno != EINTR)
            return EXIT_SETUP;
        if (fds[1].revents & POLLIN) {
            char sig = 0;
            ssize_t got = read(signalpipe[0], &sig, 1);
            return got == 1 && sig == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED;
        }
        if (fds[0].revents & POLLIN)
            Drain(wakepipe[0]);
        Refresh(h);
        if (!h->running)
            return SessionEndStatus(h->ended);
        if (h->display && (fds[3].revents & POLLIN) && !WindowEvents(h))
            return EXIT_WINDOW_CLOSED;
        if (inputopen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[1024];
            ssize_t got = read(0, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                if (!pending.empty())
                    InputLine(h, pending);
                return EXIT_INPUT_ENDED;
            }
            pending.append(buf, static_cast<size_t>(got));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                InputLine(h, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int parsed = ParseOptions(argc, argv, &o);
    if (parsed >= 0)
        return parsed;

    Host h;
    h.terminal = isatty(1);
    if (!MakePipe(wakepipe) || !MakePipe(signalpipe)) {
        std::perror("vyrhost: pipe");
        return EXIT_SETUP;
    }
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    void *library = LoadLibrary(o.library);
    if (!library)
        return EXIT_SETUP;
    auto getfuncs = reinterpret_cast<PlugGetFuncsFunction>(dlsym(library, "Plug_GetFuncs"));
    h.funcs = getfuncs ? getfuncs(PLUG_FUNCS_VERSION) : nullptr;
    if (!h.funcs) {
        std::fprintf(stderr, "vyrhost: the library has no host function table of version %d\n",
                     PLUG_FUNCS_VERSION);
        return EXIT_SETUP;
    }
    h.runningindex = h.funcs->FindProp(nullptr, "running");
    h.serverindex = h.funcs->FindProp(nullptr, "server");
    h.endedindex = h.funcs->FindProp(nullptr, "ended");

    // Every name must be known before anything starts.
    for (const auto &[name, value] : o.sets)
        if (h.funcs->FindProp(nullptr, name.c_str()) < 0) {
            std::fprintf(stderr, "vyrhost: unknown property \"%s\"\n", name.c_str());
            return EXIT_USAGE;
        }

    PlugHostHooks hooks = {nullptr, OnStatusChanged};
    h.ctx = h.funcs->CreateContext(&h, &hooks);
    if (!h.ctx) {
        std::fprintf(stderr, "vyrhost: the library made no context\n");
        return EXIT_SETUP;
    }
    int code = EXIT_SETUP;
    for (const auto &[name, value] : o.sets) {
        unsigned index = static_cast<unsigned>(h.funcs->FindProp(h.ctx, name.c_str()));
        if (!h.funcs->SetString(h.ctx, index, value.c_str()))
            std::fprintf(stderr, "vyrhost: %s=%s was not taken (engine settings need a running engine)\n",
                         name.c_str(), value.c_str());
    }
    if (SetUpWindow(&h, o)) {
        h.funcs->ChangeWindow(h.ctx, reinterpret_cast<void *>(h.window), 0, 0, h.width, h.height);
        if (!h.funcs->StartContext(h.ctx)) {
            std::fprintf(stderr, "vyrhost: the context did not start\n");
        } else {
            h.running = 1;
            code = Run(&h);
        }
    }
    // Releasing the context stops the engine and waits for its session.
    h.funcs->DestroyContext(h.ctx);
    Print(&h, std::string("ended: ") + EndText(code));
    if (h.display) {
        if (h.ownwindow && h.window)
            XDestroyWindow(h.display, h.window);
        XCloseDisplay(h.display);
    }
    // The library stays loaded: a download worker of its own may still be
    // finishing, and it keeps its code mapped for that.
    return code;
}
