// The whole engine download path: from Plug_StartContext with no engine
// installed to the engine installed in the per-user folder, and on to the
// engine's first status line arriving in the context. The engine (any
// executable, padded to the size wanted) is served by the URL given; its
// digest comes with it, as the environment settings take them.
//
//   bench_install URL SHA256 [ROUNDS] [CUT_PERCENT]
//
// Prints one line per round and the medians:
//   installed=SECONDS   start until the engine file is in place
//   running=SECONDS     start until the engine's first status line
//   gap_ms=MS           running less installed: the session's start of the
//                       engine once the install has ended
//   peak_above_kb=KB    the process's peak resident memory during the round
//                       less its resident memory at the start (the peak is
//                       reset before each round through /proc/self/clear_refs)
//
// With CUT_PERCENT (URL then being http://127.0.0.1:PORT/PATH), each round
// goes through a relay of its own on loopback that passes the requests to
// the server and its answers back, and closes the round's first connection
// once CUT_PERCENT of the body has passed; the download goes on in a second
// connection. Each round's line then adds
//   connections=N second_share=FRACTION range="bytes=N-"
// (the second connection's body bytes over the file's size), and the last
// line max_second_share=FRACTION.
#include "bench_net.h"
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> statuscalls;

void OnStatus(void *)
{
    statuscalls++;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A "Vm...:" figure of /proc/self/status in kB, or -1.
long StatusKb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kb = std::atol(line + n + 1);
    std::fclose(f);
    return kb;
}

// Starts the peak resident memory (VmHWM) afresh at the current figure.
void ResetPeak()
{
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The relay: one connection at a time, each passed to the server whole,
// except the first, which ends once `cut` body bytes have passed.
struct Relay {
    int listenfd = -1;
    int port = 0;
    int upstream = 0;
    uint64_t cut = 0;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<uint64_t> bodies;      // body bytes per connection; guarded by lock
    std::vector<std::string> ranges;   // each request's Range value; guarded by lock
    std::thread thread;

    void Serve(int client, bool first)
    {
        std::string request;
        char buf[65536];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string range;
        if (size_t at = request.find("\r\nRange: "); at != std::string::npos)
            range = request.substr(at + 9, request.find("\r\n", at + 9) - at - 9);
        int server = ConnectTo(upstream);
        if (server < 0 || !SendAll(server, request.data(), request.size())) {
            if (server >= 0)
                close(server);
            return;
        }
        std::string head;
        uint64_t body = 0;
        bool inbody = false;
        for (;;) {
            ssize_t n = recv(server, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            size_t len = static_cast<size_t>(n), from = HeaderPart(head, inbody, buf, len);
            if (from && !SendAll(client, buf, from))
                break;
            if (!inbody)
                continue;
            size_t take = len - from;
            if (first && body + take > cut)
                take = static_cast<size_t>(cut - body);
            if (!SendAll(client, buf + from, take))
                break;
            body += take;
            if (first && body >= cut)
                break;
        }
        close(server);
        std::lock_guard<std::mutex> g(lock);
        bodies.push_back(body);
        ranges.push_back(range);
    }

    bool Start(int upstreamport, uint64_t cutbytes)
    {
        upstream = upstreamport;
        cut = cutbytes;
        listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenfd, 8) != 0 ||
            getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            bool first = true;
            while (!stop.load()) {
                pollfd p{listenfd, POLLIN, 0};
                if (poll(&p, 1, 50) != 1)
                    continue;
                int c = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                Serve(c, first);
                first = false;
                close(c);
            }
        });
        return true;
    }
    ~Relay()
    {
        stop.store(true);
        if (thread.joinable())
            thread.join();
        if (listenfd >= 0)
            close(listenfd);
    }
};

// The size the server gives for path, from a HEAD; 0 when it gives none.
uint64_t RemoteSize(int port, const std::string &path)
{
    int fd = ConnectTo(port);
    std::string head = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string answer;
    char buf[4096];
    if (fd >= 0 && SendAll(fd, head.data(), head.size()))
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    size_t at = answer.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoull(answer.c_str() + at + 16, nullptr, 10);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_install URL SHA256 [ROUNDS] [CUT_PERCENT]\n");
        return 2;
    }
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    int cut = argc > 4 ? std::atoi(argv[4]) : 0;
    const std::string url = argv[1];
    size_t colon = url.find(':', 7), slash = url.find('/', 7);
    bool loopback = url.compare(0, 17, "http://127.0.0.1:") == 0 && colon != std::string::npos &&
                    slash != std::string::npos;
    if (rounds < 1 || cut < 0 || cut > 99 || (cut && !loopback)) {
        std::fprintf(stderr, "bench_install: ROUNDS at least 1; CUT_PERCENT 1 to 99, with an "
                             "http://127.0.0.1:PORT/PATH URL\n");
        return 2;
    }
    const int upstream = cut ? std::atoi(url.c_str() + colon + 1) : 0;
    const std::string path = cut ? url.substr(slash) : "";
    const uint64_t size = cut ? RemoteSize(upstream, path) : 0;
    if (cut && !size) {
        std::fprintf(stderr, "bench_install: no Content-Length for %s\n", url.c_str());
        return 1;
    }
    setenv("VYR_ENGINE_URL", argv[1], 1);
    setenv("VYR_ENGINE_SHA256", argv[2], 1);
    // The engine says it is up, then waits for its commands.
    setenv("VYRTE_OUT", "status engine up\\n", 1);
    Plug_GetFuncs(1);

    std::vector<double> installed, running, gap, peak, share;
    for (int r = 0; r < rounds; r++) {
        Relay relay;
        if (cut) {
            if (!relay.Start(upstream, size * static_cast<uint64_t>(cut) / 100))
                return 1;
            const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port) + path;
            setenv("VYR_ENGINE_URL", relayed.c_str(), 1);
        }
        char dir[] = "/tmp/vyrbench-home-XXXXXX";
        if (!mkdtemp(dir))
            return 1;
        setenv("HOME", dir, 1);
        const std::string folder = std::string(dir) + "/.vyr/";
        int token = 0;
        PlugHostHooks hooks = {nullptr, OnStatus};
        PlugContext *ctx = Plug_CreateContext(&token, &hooks);

        ResetPeak();
        long baseline = StatusKb("VmRSS");
        auto began = Clock::now();
        if (!ctx || !Plug_StartContext(ctx))
            return 1;
        double tinstalled = -1, trunning = -1;
        auto deadline = began + std::chrono::seconds(120);
        while (Clock::now() < deadline) {
            double t = std::chrono::duration<double>(Clock::now() - began).count();
            if (tinstalled < 0 &&
                (Exists(folder + "pendingtestgl.tmp") || Exists(folder + "curtestgl")))
                tinstalled = t;
            char text[PLUG_TEXT_FIELD];
            Plug_CopyStatus(ctx, text, sizeof text);
            if (std::strcmp(text, "engine up") == 0) {
                trunning = t;
                break;
            }
            if (!ctx->running) {
                std::fprintf(stderr, "session ended: %s\n", text);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        long above = StatusKb("VmHWM") - baseline;
        Plug_DestroyContext(ctx);
        std::error_code ec;
        std::filesystem::permissions(folder + "curtestgl", std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
        if (trunning < 0) {
            std::fprintf(stderr, "the engine did not start in time\n");
            return 1;
        }
        installed.push_back(tinstalled);
        running.push_back(trunning);
        gap.push_back((trunning - tinstalled) * 1000);
        peak.push_back(static_cast<double>(above));
        std::printf("round %d: installed=%.3f running=%.3f gap_ms=%.1f peak_above_kb=%ld", r + 1,
                    tinstalled, trunning, (trunning - tinstalled) * 1000, above);
        if (cut) {
            std::lock_guard<std::mutex> g(relay.lock);
            uint64_t second = relay.bodies.size() > 1 ? relay.bodies[1] : 0;
            share.push_back(static_cast<double>(second) / static_cast<double>(size));
            std::printf(" connections=%zu second_share=%.3f range=\"%s\"", relay.bodies.size(),
                        share.back(), relay.ranges.size() > 1 ? relay.ranges[1].c_str() : "");
        }
        std::printf("\n");
    }
    std::printf("median installed=%.3f running=%.3f gap_ms=%.1f peak_above_kb=%.0f max_gap_ms=%.1f "
                "max_peak_above_kb=%.0f\n",
                Median(installed), Median(running), Median(gap), Median(peak),
                *std::max_element(gap.begin(), gap.end()),
                *std::max_element(peak.begin(), peak.end()));
    if (cut)
        std::printf("max_second_share=%.3f\n", *std::max_element(share.begin(), share.end()));
    return 0;
}
