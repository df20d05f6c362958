// The test engine: keeps the engine's side of the pipe contract, and does
// what the test that runs it asks through its environment (which it inherits
// from the test process):
//
//   VYRTE_RECORD  file that receives, one line each, "pid N", "arg X" for every
//                 argument, "in LINE" for every line read, "orphan N"
//   VYRTE_OUT     text to print at start; \n \t \\ \xHH escapes, and \{N:c}
//                 for N copies of the byte c
//   VYRTE_BYTEWISE=1  print that text one byte per write
//   VYRTE_OUT_AFTER  path: print that text only once this file exists (for
//                 at most 60 s), so a test can look at what comes before it
//   VYRTE_ECHO=1  answer every line read with "status got <line>"
//   VYRTE_PAINT=RRGGBB  on the first "vid_recenter L T W H 0xWINDOW" read,
//                 fill that window (W x H) with the colour on $DISPLAY, and
//                 record "painted" once the server has drawn it; the display
//                 stays open until the engine exits
//   VYRTE_TICK_MS=N  print "status tick K" (K = 1, 2, ...) every N ms while
//                 reading the input
//   VYRTE_MODE    comma-separated misbehaviours:
//                 exitnow     exit before reading anything
//                 crash       die of SIGSEGV once the text is printed
//                 ignorequit  stay alive after "quit force" and end of input
//                 ignoreterm  ignore SIGTERM
//                 noread      never read the input
//                 closein     close the input at once, then stay alive
//                 closeout    close the output once the text is printed,
//                             then stay alive
//                 orphan      leave a child in a session of its own that holds
//                             the output open for VYRTE_ORPHAN_SECONDS (30)
//                 flood       print status lines until the output fails
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const char *recordpath;

void Record(const std::string &line)
{
    if (!recordpath)
        return;
    int fd = open(recordpath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

bool Has(const char *mode, const char *word)
{
    if (!mode)
        return false;
    size_t n = std::strlen(word);
    for (const char *p = mode; (p = std::strstr(p, word)); p += n)
        if ((p == mode || p[-1] == ',') && (p[n] == 0 || p[n] == ','))
            return true;
    return false;
}

std::string Unescape(const char *s)
{
    std::string out;
    while (*s) {
        if (*s != '\\' || !s[1]) {
            out += *s++;
            continue;
        }
        s++;
        switch (*s) {
        case 'n': out += '\n'; s++; break;
        case 't': out += '\t'; s++; break;
        case 'x': {
            char hex[3] = {s[1], s[1] ? s[2] : char(0), 0};
            out += static_cast<char>(std::strtol(hex, nullptr, 16));
            s += 3;
            break;
        }
        case '{': {
            char *end;
            long count = std::strtol(s + 1, &end, 10);
            if (*end == ':' && end[1] && end[2] == '}') {
                out.append(static_cast<size_t>(count), end[1]);
                s = end + 3;
            } else {
                out += '{';
                s++;
            }
            break;
        }
        default: out += *s++; break;
        }
    }
    return out;
}

bool WriteOut(const std::string &text, bool bytewise)
{
    size_t done = 0;
    while (done < text.size()) {
        size_t chunk = bytewise ? 1 : text.size() - done;
        ssize_t n = write(1, text.data() + done, chunk);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
        if (bytewise)
            usleep(1000);
    }
    return true;
}

[[noreturn]] void StayAlive()
{
    for (;;)
        pause();
}

// Open until the engine exits, as an engine's own display is.
Display *paintdisplay;
bool xfailed;

int RecordXError(Display *, XErrorEvent *event)
{
    Record("xerror " + std::to_string(event->error_code));
    xfailed = true;
    return 0;
}

// The pixel of 0xRRGGBB in a true-colour visual with these masks.
unsigned long Scaled(unsigned long value, unsigned long mask)
{
    if (!mask)
        return 0;
    int shift = 0;
    while (!(mask >> shift & 1))
        shift++;
    unsigned long bits = mask >> shift;
    return ((value * bits + 127) / 255) << shift & mask;
}

void Paint(const char *colour, const std::string &line)
{
    int left, top, width, height;
    unsigned long window;
    if (std::sscanf(line.c_str(), "vid_recenter %d %d %d %d 0x%lx", &left, &top, &width, &height,
                    &window) != 5 || width <= 0 || height <= 0) {
        Record("paint failed: no window in " + line);
        return;
    }
    paintdisplay = XOpenDisplay(nullptr);
    if (!paintdisplay) {
        Record("paint failed: no display");
        return;
    }
    XSetErrorHandler(RecordXError);
    unsigned long rgb = std::strtoul(colour, nullptr, 16);
    Visual *visual = DefaultVisual(paintdisplay, DefaultScreen(paintdisplay));
    unsigned long pixel = Scaled(rgb >> 16 & 0xff, visual->red_mask) |
                          Scaled(rgb >> 8 & 0xff, visual->green_mask) |
                          Scaled(rgb & 0xff, visual->blue_mask);
    GC gc = XCreateGC(paintdisplay, window, 0, nullptr);
    XSetForeground(paintdisplay, gc, pixel);
    XFillRectangle(paintdisplay, window, gc, 0, 0, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(paintdisplay, gc);
    XSync(paintdisplay, False);
    if (!xfailed)
        Record("painted");
}

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char **argv)
{
    recordpath = std::getenv("VYRTE_RECORD");
    const char *mode = std::getenv("VYRTE_MODE");
    signal(SIGPIPE, SIG_IGN);
    if (Has(mode, "ignoreterm"))
        signal(SIGTERM, SIG_IGN);

    Record("pid " + std::to_string(getpid()));
    for (int i = 0; i < argc; i++)
        Record(std::string("arg ") + argv[i]);
    if (Has(mode, "exitnow"))
        return 0;
    if (Has(mode, "closein"))
        close(0);

    if (Has(mode, "orphan")) {
        pid_t child = fork();
        if (child == 0) {
            setsid();
            const char *secs = std::getenv("VYRTE_ORPHAN_SECONDS");
            sleep(secs ? static_cast<unsigned>(std::atoi(secs)) : 30u);
            _exit(0);
        }
        Record("orphan " + std::to_string(child));
    }

    const char *out = std::getenv("VYRTE_OUT");
    if (const char *after = std::getenv("VYRTE_OUT_AFTER"))
        for (int i = 0; i < 6000 && access(after, F_OK) != 0; i++)
            usleep(10000);
    if (out)
        WriteOut(Unescape(out), std::getenv("VYRTE_BYTEWISE") != nullptr);
    if (Has(mode, "crash")) {
        // A sanitizer runtime catches the signal; die as a plain engine would.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (Has(mode, "flood")) {
        for (unsigned long i = 0;; i++)
            if (!WriteOut("status flood " + std::to_string(i) + "\n", false))
                return 0;
    }
    if (Has(mode, "closeout")) {
        close(1);
        StayAlive();
    }
    if (Has(mode, "noread") || Has(mode, "closein"))
        StayAlive();

    bool echo = std::getenv("VYRTE_ECHO") != nullptr;
    const char *paint = std::getenv("VYRTE_PAINT");
    const char *tickenv = std::getenv("VYRTE_TICK_MS");
    long tickms = tickenv ? std::atol(tickenv) : 0;
    long long nexttick = NowMs() + tickms;
    int ticks = 0;
    bool painted = false;
    std::string line;
    char c;
    for (;;) {
        if (tickms > 0) {
            long long now = NowMs();
            if (now >= nexttick) {
                WriteOut("status tick " + std::to_string(++ticks) + "\n", false);
                nexttick += tickms;
                continue;
            }
            pollfd pfd{0, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(nexttick - now)) <= 0)
                continue;
        }
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (c != '\n') {
            line += c;
            continue;
        }
        Record("in " + line);
        if (echo)
            WriteOut("status got " + line + "\n", false);
        if (paint && !painted && line.rfind("vid_recenter ", 0) == 0) {
            painted = true;
            Paint(paint, line);
        }
        if (line == "quit force" && !Has(mode, "ignorequit"))
            return 0;
        line.clear();
    }
    if (Has(mode, "ignorequit"))
        StayAlive();
    return 0;
}
