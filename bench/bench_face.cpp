// The element's face: what one redraw costs the browser's main thread, and
// what a page of elements that all show a download costs it.
//
//   bench_face [--draws N] [--elements N] [--seconds S] [--mib M]
//
// Starts an Xvfb of its own and opens it with Xt, as a browser's main thread
// does, with browserfuncs left null (so the wakes come through the face's Xt
// input). Then:
//
// - redraw: for an element of 640x480 and of 1920x1080 showing a download in
//   progress (bar and both lines), --draws (2000) calls of NPFace_DrawNow, each timed, the
//   received bytes changed before each so the bar moves; interleaved with
//   them, the X round trip alone (one XFillRectangle of the whole window and
//   XSync). Target: a redraw's p99 at most 1 ms.
// - a page: --elements (64) elements of 160x120, each with its context and
//   face, started with no engine installed (HOME is a fresh folder) against
//   an HTTP server of this benchmark on loopback that sends a --mib (4) MiB
//   engine at a rate that takes --seconds (10). Over the time from the server's first body
//   byte to its last, the main thread runs the Xt loop and nothing else;
//   its CPU time over that wall time is the figure. Target: at most 5 % of
//   one core.
//
// Exits nonzero when a target is missed or something failed. Everything it
// made (the X server, the HTTP server, the engine's sessions, the folder) is
// gone when it returns, on failure too.
#include "engineupdate.h"
#include "npbrowser.h"
#include "npface.h"
#include "npxlib.h"
#include "plugcontext.h"
#include "sys_plugvyr.h"

#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xlib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A signal ends the run through the normal cleanup: the flag for plain
// loops, the eventfd for the Xt loop, which sleeps in poll.
std::atomic<bool> interrupted{false};
int interruptfd = -1;

void OnSignal(int)
{
    interrupted.store(true);
    if (interruptfd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(interruptfd, &one, sizeof one);
        (void)ignored;
    }
}

// X errors are counted, not fatal: Xlib's default handler would exit and
// skip the cleanup.
std::atomic<int> xerrors{0};

int OnXError(Display *, XErrorEvent *)
{
    xerrors++;
    return 0;
}

void Signal(int fd)
{
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

// ---- The folder used as HOME -----------------------------------------------------

struct TempDir {
    std::string path;
    bool Make()
    {
        char name[] = "/tmp/vyrbench-face-XXXXXX";
        if (!mkdtemp(name))
            return false;
        path = name;
        return true;
    }
    ~TempDir()
    {
        if (path.empty())
            return;
        // The installed engine is read-only; its folder must be writable.
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
};

// ---- The X server ----------------------------------------------------------------

struct XServer {
    pid_t pid = -1;
    std::string display;

    bool Start()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid < 0) {
            close(p[0]);
            close(p[1]);
            return false;
        }
        if (pid == 0) {
            // Gone with the benchmark, however it ends.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            // The display number comes back on descriptor 3.
            if (p[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(p[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                   "2048x1280x24", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        std::string number;
        auto deadline = Clock::now() + std::chrono::seconds(30);
        for (bool ended = false; !ended && Clock::now() < deadline && !interrupted.load();) {
            pollfd pfd{p[0], POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            char c;
            ssize_t n = read(p[0], &c, 1);
            if (n <= 0 || c == '\n')
                ended = true;
            else
                number += c;
        }
        close(p[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        return true;
    }

    ~XServer()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status;
        // Waits on a pidfd: the server's end, or 10 s before SIGKILL.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            pollfd pfd{pidfd, POLLIN, 0};
            while (poll(&pfd, 1, 10000) < 0 && errno == EINTR) {
            }
            close(pidfd);
        }
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// CPU seconds of a process so far, from /proc; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    const char *p = std::strrchr(buf, ')');
    if (!p)
        return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The engine server -----------------------------------------------------------

// Serves one body to every GET (from a Range start when asked), at a steady
// rate. The main thread learns of the first body byte and of the last
// through two eventfds it reads in its Xt loop.
struct EngineServer {
    std::string body;
    double rate = 0; // bytes per second
    int listenfd = -1, port = 0;
    int stopfd = -1, beganfd = -1, endedfd = -1;
    bool began = false; // server thread only
    std::thread thread;

    bool Start(std::string bodybytes, double bytespersecond)
    {
        body = std::move(bodybytes);
        rate = bytespersecond;
        stopfd = eventfd(0, EFD_CLOEXEC);
        beganfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        endedfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stopfd < 0 || beganfd < 0 || endedfd < 0 || listenfd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenfd, 16) != 0 ||
            getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] { Run(); });
        return true;
    }

    bool Stopping() const
    {
        pollfd p{stopfd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    // Waits until fd is ready for events or a stop comes; false on a stop,
    // an error or the timeout.
    bool WaitFor(int fd, short events, int timeoutms) const
    {
        pollfd p[2] = {{fd, events, 0}, {stopfd, POLLIN, 0}};
        int n = poll(p, 2, timeoutms);
        return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & events);
    }

    void Run()
    {
        while (!Stopping()) {
            pollfd p[2] = {{listenfd, POLLIN, 0}, {stopfd, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN))
                break;
            int c = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0)
                continue;
            Serve(c);
            close(c);
        }
    }

    bool SendAll(int c, const char *p, size_t n)
    {
        while (n > 0) {
            ssize_t w = send(c, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                if (!WaitFor(c, POLLOUT, 30000))
                    return false;
            } else if (!(w < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    void Serve(int c)
    {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!WaitFor(c, POLLIN, 30000))
                return;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        size_t from = 0;
        for (const char *name : {"\r\nRange: bytes=", "\r\nrange: bytes="})
            if (size_t at = request.find(name); at != std::string::npos)
                from = std::strtoull(request.c_str() + at + std::strlen(name), nullptr, 10);
        if (from > body.size())
            from = body.size();
        std::string head;
        if (from > 0)
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                   "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                   "\r\n";
        else
            head = "HTTP/1.1 200 OK\r\n";
        head += "Content-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size() - from) + "\r\nConnection: close\r\n\r\n";
        if (!SendAll(c, head.data(), head.size()))
            return;
        // Paced in whole pieces: a piece goes once rate times the time since
        // the first has allowed for it.
        constexpr size_t PIECE = 16384;
        auto start = Clock::now();
        size_t sent = 0, length = body.size() - from;
        while (sent < length) {
            size_t want = std::min(PIECE, length - sent);
            double allowed = rate * Seconds(Clock::now() - start) + static_cast<double>(PIECE);
            double missing = static_cast<double>(sent + want) - allowed;
            if (missing > 0) {
                pollfd p{stopfd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(missing / rate * 1000) + 1) != 0)
                    return;
                continue;
            }
            if (!SendAll(c, body.data() + from + sent, want))
                return;
            if (!began) {
                began = true;
                Signal(beganfd);
            }
            sent += want;
        }
        Signal(endedfd);
    }

    ~EngineServer()
    {
        if (thread.joinable()) {
            Signal(stopfd);
            thread.join();
        }
        for (int fd : {listenfd, stopfd, beganfd, endedfd})
            if (fd >= 0)
                close(fd);
    }
};

// A shell script that exits at once, padded with a comment to size bytes.
std::string EngineBody(size_t size)
{
    std::string body = "#!/bin/sh\nexit 0\n#";
    body.append(size - body.size() - 1, 'x');
    body += '\n';
    return body;
}

std::string Sha256Hex(const std::string &data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
        return "";
    std::string hex;
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; i++) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// ---- Xt --------------------------------------------------------------------------

struct XtSession {
    XtAppContext app = nullptr;
    Display *display = nullptr;
    ~XtSession()
    {
        // Closes the display too.
        if (app)
            XtDestroyApplicationContext(app);
    }
};

// One element's widget: an override-redirect shell with a Core child.
struct Element {
    Widget shell = nullptr, widget = nullptr;
    Window window = 0;
    int width = 0, height = 0;
    NpvyrInstance *face = nullptr;
    PlugContext *ctx = nullptr;
    int64_t lastdraw = 0; // as last sampled
};

void MakeWidget(Display *display, Element *el, int left, int top, int width, int height)
{
    Arg args[4];
    XtSetArg(args[0], XtNx, left);
    XtSetArg(args[1], XtNy, top);
    XtSetArg(args[2], XtNwidth, width);
    XtSetArg(args[3], XtNheight, height);
    el->shell = XtAppCreateShell("element", "BenchFace", overrideShellWidgetClass, display, args, 4);
    el->widget = XtCreateManagedWidget("plugin", widgetClass, el->shell, args + 2, 2);
    XtRealizeWidget(el->shell);
    el->window = XtWindow(el->widget);
    el->width = width;
    el->height = height;
}

// Runs the Xt loop until cond holds or seconds pass, polling the display
// between turns; for the set-up, not for what is measured.
template <typename Cond>
bool Pump(XtSession &xt, Cond cond, double seconds)
{
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        XFlush(xt.display);
        while (XtAppPending(xt.app))
            XtAppProcessEvent(xt.app, XtIMAll);
        if (cond())
            return true;
        if (Clock::now() >= deadline || interrupted.load())
            return false;
        // Short: Xt's timers and inputs are seen only by XtAppPending.
        pollfd pfd{ConnectionNumber(xt.display), POLLIN, 0};
        poll(&pfd, 1, 5);
    }
}

bool Viewable(Display *display, const std::vector<Element *> &els)
{
    for (Element *el : els) {
        XWindowAttributes attr;
        if (!XGetWindowAttributes(display, el->window, &attr) || attr.map_state != IsViewable)
            return false;
    }
    return true;
}

// Gives el a context and a face on its window; false when either is missing.
bool Attach(XtSession &xt, Element *el)
{
    el->face = NPFace_Create(nullptr);
    if (!el->face)
        return false;
    PlugHostHooks hooks = {nullptr, NPFace_Wake};
    el->ctx = Plug_CreateContext(el->face, &hooks);
    if (!el->ctx)
        return false;
    el->face->ctx = el->ctx;
    int screen = DefaultScreen(xt.display);
    NPFace_SetWindow(el->face, xt.display, el->window, el->widget,
                     DefaultVisual(xt.display, screen), DefaultColormap(xt.display, screen),
                     el->width, el->height);
    return true;
}

// The browser binding's order: the face stops, the context goes, the record.
void Detach(Element *el)
{
    if (el->face)
        NPFace_BeginDestroy(el->face);
    Plug_DestroyContext(el->ctx);
    NPFace_Free(el->face);
    el->ctx = nullptr;
    el->face = nullptr;
    if (el->shell)
        XtDestroyWidget(el->shell);
    el->shell = el->widget = nullptr;
}

struct Elements {
    std::vector<Element> list;
    ~Elements()
    {
        for (Element &el : list)
            Detach(&el);
    }
};

struct Percentiles {
    double p50, p99;
};

Percentiles Of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t i99 = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size()))) - 1;
    return {v[v.size() / 2], v[std::min(i99, v.size() - 1)]};
}

constexpr uint32_t MIB = 1u << 20;

// ---- Redraw time ----------------------------------------------------------------

// Returns 1 on a miss, 2 on a failure, else 0.
int RedrawTime(XtSession &xt, int width, int height, int draws)
{
    Elements els;
    els.list.resize(1);
    Element *el = &els.list[0];
    MakeWidget(xt.display, el, 0, 0, width, height);
    if (!Pump(xt, [&] { return Viewable(xt.display, {el}); }, 10)) {
        std::fprintf(stderr, "bench_face: the %dx%d window was not mapped\n", width, height);
        return 2;
    }
    const uint32_t total = 64 * MIB;
    const double rate = 3.5 * MIB;
    auto setprogress = [&](int i) {
        // A different fill every time, so the bar changes.
        uint32_t received = static_cast<uint32_t>((static_cast<uint64_t>(i) * 7919 % 1000 + 1) *
                                                  total / 1001);
        Plug_LockPlugin(el->ctx, 1);
        el->ctx->running = 1;
        el->ctx->activity = PLUG_ACT_DOWNLOADING;
        el->ctx->progress = {received, total, rate,
                             static_cast<int64_t>((total - received) / rate)};
        Plug_LockPlugin(el->ctx, 0);
    };
    if (!Attach(xt, el))
        return 2;
    GC gc = XCreateGC(xt.display, el->window, 0, nullptr);
    XSetForeground(xt.display, gc, 0x20242b);
    std::vector<double> face, trip;
    face.reserve(static_cast<size_t>(draws));
    trip.reserve(static_cast<size_t>(draws));
    constexpr int WARMUP = 50;
    for (int i = 0; i < WARMUP + draws && !interrupted.load(); i++) {
        setprogress(i + 1);
        auto t0 = Clock::now();
        NPFace_DrawNow(el->face);
        auto t1 = Clock::now();
        XFillRectangle(xt.display, el->window, gc, 0, 0, static_cast<unsigned>(width),
                       static_cast<unsigned>(height));
        XSync(xt.display, False);
        auto t2 = Clock::now();
        if (i >= WARMUP) {
            face.push_back(Seconds(t1 - t0) * 1000);
            trip.push_back(Seconds(t2 - t1) * 1000);
        }
    }
    XFreeGC(xt.display, gc);
    {
        Plug_LockPlugin(el->ctx, 1);
        el->ctx->running = 0;
        el->ctx->activity = PLUG_ACT_NONE;
        Plug_LockPlugin(el->ctx, 0);
    }
    if (interrupted.load() || face.empty()) {
        std::fprintf(stderr, "bench_face: interrupted\n");
        return 2;
    }
    Percentiles f = Of(face), t = Of(trip);
    bool pass = f.p99 <= 1.0;
    std::printf("redraw %dx%d, %d draws: face p50=%.3f p99=%.3f ms; round trip alone "
                "(fill + XSync) p50=%.3f p99=%.3f ms; target p99 at most 1 ms: %s\n",
                width, height, draws, f.p50, f.p99, t.p50, t.p99, pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

// ---- A page of elements downloading ----------------------------------------------

// What the Xt loop of the measured phase watches.
struct LoopState {
    Elements *els;
    bool began = false, ended = false, failed = false;
    Clock::time_point wallbegan, wallended;
    double cpubegan = 0, cpuended = 0;
    double xbegan = 0, xended = 0; // the X server's CPU seconds
    pid_t xpid = -1;
    long redraws = 0;
};

void Drain(int fd)
{
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
}

void OnBegan(XtPointer data, int *fd, XtInputId *)
{
    auto *s = static_cast<LoopState *>(data);
    Drain(*fd);
    if (s->began)
        return;
    s->began = true;
    s->wallbegan = Clock::now();
    s->cpubegan = ThreadCpuSeconds();
    s->xbegan = ProcessCpuSeconds(s->xpid);
    for (Element &el : s->els->list)
        el.lastdraw = el.face->lastdraw;
}

void OnEnded(XtPointer data, int *fd, XtInputId *)
{
    auto *s = static_cast<LoopState *>(data);
    Drain(*fd);
    s->cpuended = ThreadCpuSeconds();
    s->wallended = Clock::now();
    s->xended = ProcessCpuSeconds(s->xpid);
    s->ended = true;
}

void OnInterrupt(XtPointer data, int *fd, XtInputId *)
{
    Drain(*fd);
    static_cast<LoopState *>(data)->failed = true;
}

void OnDeadline(XtPointer data, XtIntervalId *)
{
    static_cast<LoopState *>(data)->failed = true;
}

// Returns 1 on a miss, 2 on a failure, else 0.
int Page(XtSession &xt, pid_t xpid, int count, double seconds, uint32_t mib)
{
    EngineServer server;
    const std::string body = EngineBody(static_cast<size_t>(mib) * MIB);
    const std::string digest = Sha256Hex(body);
    if (digest.empty() || !server.Start(body, static_cast<double>(body.size()) / seconds)) {
        std::fprintf(stderr, "bench_face: the engine server did not start\n");
        return 2;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/engine";
    setenv("VYR_ENGINE_URL", url.c_str(), 1);
    setenv("VYR_ENGINE_SHA256", digest.c_str(), 1);

    // Destroyed in reverse: the sessions end, then the download is closed,
    // then the server stops.
    struct DownloadCloser {
        ~DownloadCloser()
        {
            ScopedMutex lock(globalmutex);
            Update_CloseEngineDownload();
        }
    } closer;
    Elements els;
    els.list.resize(static_cast<size_t>(count));
    constexpr int W = 160, H = 120, COLUMNS = 2048 / W;
    std::vector<Element *> all;
    for (int i = 0; i < count; i++) {
        Element *el = &els.list[static_cast<size_t>(i)];
        MakeWidget(xt.display, el, i % COLUMNS * W, i / COLUMNS * H, W, H);
        all.push_back(el);
    }
    if (!Pump(xt, [&] { return Viewable(xt.display, all); }, 20)) {
        std::fprintf(stderr, "bench_face: the element windows were not mapped\n");
        return 2;
    }
    for (Element *el : all) {
        if (!Attach(xt, el))
            return 2;
        el->ctx->multipleinstances = 1; // every element runs its own session
    }

    LoopState s;
    s.els = &els;
    s.xpid = xpid;
    XtInputId began = XtAppAddInput(xt.app, server.beganfd,
                                    reinterpret_cast<XtPointer>(XtInputReadMask), OnBegan, &s);
    XtInputId ended = XtAppAddInput(xt.app, server.endedfd,
                                    reinterpret_cast<XtPointer>(XtInputReadMask), OnEnded, &s);
    XtInputId stop = XtAppAddInput(xt.app, interruptfd,
                                   reinterpret_cast<XtPointer>(XtInputReadMask), OnInterrupt, &s);
    XtIntervalId deadline = XtAppAddTimeOut(
        xt.app, static_cast<unsigned long>((seconds * 3 + 30) * 1000), OnDeadline, &s);

    int started = 0;
    for (Element *el : all)
        started += Plug_StartContext(el->ctx);
    // The loop a browser's main thread runs: it sleeps in Xt until an X
    // event, a wake, a face's timer or the server's news comes.
    while (!s.ended && !s.failed) {
        XtAppProcessEvent(xt.app, XtIMAll);
        if (!s.began)
            continue;
        for (Element *el : all)
            if (el->face->lastdraw != el->lastdraw) {
                el->lastdraw = el->face->lastdraw;
                s.redraws++;
            }
    }
    XtRemoveTimeOut(deadline);
    XtRemoveInput(began);
    XtRemoveInput(ended);
    XtRemoveInput(stop);
    if (s.failed || started != count) {
        std::fprintf(stderr, "bench_face: %s (%d of %d sessions started)\n",
                     interrupted.load() ? "interrupted" : "the download did not end in time",
                     started, count);
        return 2;
    }

    // After the measure: the sessions install and run the engine (a script
    // that exits), and end; given time to, so they end as they would.
    auto over = [&] {
        return std::all_of(all.begin(), all.end(), [](Element *el) { return !el->ctx->running; });
    };
    Pump(xt, over, 30);
    int ran = 0;
    for (Element *el : all)
        ran += el->ctx->ended.load() == PLUG_ENDED_ENGINE;

    double wall = Seconds(s.wallended - s.wallbegan);
    double cpu = s.cpuended - s.cpubegan;
    double share = cpu / wall * 100;
    bool pass = share <= 5.0;
    std::printf("%d elements of %dx%d, one %u MiB engine download over %.2f s: main thread CPU "
                "%.3f s, %.2f %% of one core; %ld redraws, %.0f per second (%.2f per element), "
                "%.1f us of main thread CPU per redraw; X server CPU %.1f %% of one core; "
                "engine ran in %d of %d; target at most 5 %%: %s\n",
                count, W, H, mib, wall, cpu, share, s.redraws, static_cast<double>(s.redraws) / wall,
                static_cast<double>(s.redraws) / wall / count,
                s.redraws ? cpu / static_cast<double>(s.redraws) * 1e6 : 0.0,
                (s.xended - s.xbegan) / wall * 100, ran, count, pass ? "PASS" : "FAIL");
    std::fflush(stdout);
    return pass ? 0 : 1;
}

int Run(int argc, char **argv)
{
    int draws = 2000, count = 64;
    double seconds = 10;
    uint32_t mib = 4;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--draws" && value)
            draws = std::atoi(argv[++i]);
        else if (arg == "--elements" && value)
            count = std::atoi(argv[++i]);
        else if (arg == "--seconds" && value)
            seconds = std::atof(argv[++i]);
        else if (arg == "--mib" && value)
            mib = static_cast<uint32_t>(std::atoi(argv[++i]));
        else
            draws = 0;
    }
    if (draws < 1 || count < 1 || count > 12 * 10 || seconds < 1 || mib < 1 || mib > 256) {
        std::fprintf(stderr, "usage: bench_face [--draws N] [--elements 1-120] [--seconds S>=1] "
                             "[--mib 1-256]\n");
        return 2;
    }

    Plug_CreateGlobalLock();
    interruptfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    // No engine installed: a fresh HOME, the download's and the engine's.
    TempDir home;
    if (!home.Make())
        return 2;
    setenv("HOME", home.path.c_str(), 1);

    if (!x_initlibs()) {
        std::fprintf(stderr, "bench_face: the X libraries did not load\n");
        return 2;
    }
    XServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "bench_face: Xvfb did not start\n");
        return 2;
    }
    XtSession xt;
    XtToolkitInitialize();
    xt.app = XtCreateApplicationContext();
    int xargc = 1;
    char name[] = "bench_face";
    char *xargv[] = {name, nullptr};
    xt.display = XtOpenDisplay(xt.app, server.display.c_str(), "bench_face", "BenchFace", nullptr,
                               0, &xargc, xargv);
    if (!xt.display) {
        std::fprintf(stderr, "bench_face: cannot open display %s\n", server.display.c_str());
        return 2;
    }
    XSetErrorHandler(OnXError);

    int worst = 0;
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}}) {
        worst = std::max(worst, RedrawTime(xt, w, h, draws));
        if (worst == 2)
            break;
    }
    if (worst < 2)
        worst = std::max(worst, Page(xt, server.pid, count, seconds, mib));
    if (xerrors.load()) {
        std::fprintf(stderr, "bench_face: %d X errors\n", xerrors.load());
        worst = 2;
    }
    return worst;
}

} // namespace

int main(int argc, char **argv)
{
    int rc = Run(argc, argv);
    if (interruptfd >= 0)
        close(interruptfd);
    return rc;
}
