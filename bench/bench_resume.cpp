// An engine download whose first connection is cut half-way, from start to
// installed: a relay of its own on loopback passes the requests to the
// server at URL and its answers back, and closes the first connection once
// half of the body has passed. The engine download goes on in a second
// connection; the relay counts the bytes each connection moved.
//
//   bench_resume URL SHA256 [CUT_PERCENT]
//
// Prints one line:
//   installed=SECONDS connections=N first_body=BYTES second_body=BYTES
//   second_share=FRACTION range="bytes=N-"
// where second_share is the second connection's body bytes over the file's
// size. Exits 1 when the engine was not installed.
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives a connected blocking socket that the caller must close, or -1 with nothing left open.
int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the data. With n of 0 it succeeds without sending,
// which Serve needs when a receive ends exactly at the end of the head. MSG_NOSIGNAL turns a
// closed peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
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
    // Entry i here and entry i of ranges describe the same connection; Serve appends to both under
    // one lock.
    std::vector<uint64_t> bodies;      // body bytes per connection; guarded by lock
    std::vector<std::string> ranges;   // each request's Range value; guarded by lock
    std::thread thread;

    // Passes one request and its answer, until the server closes, a send fails or the cut is
    // reached. The client socket stays open for the caller to close. An exchange that fails before
    // the request has reached the server returns early and leaves no entry in bodies or ranges.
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
        // The leading CR LF ties the match to the start of a header line. The pattern is 9
        // characters long, so the value starts at at + 9; without the header, range stays empty.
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
            size_t from = 0, len = static_cast<size_t>(n);
            if (!inbody) {
                // The head is gathered across receives because its closing blank line can be split
                // between two of them.
                head.append(buf, len);
                size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (!SendAll(client, buf, len))
                        break;
                    continue;
                }
                inbody = true;
                // The bytes of this receive that belong to the body.
                size_t bodyhere = head.size() - (end + 4);
                // If 300 bytes came earlier and a receive of 1000 completes a 400-byte head, head
                // holds 1300 bytes, 900 of them body, so from is 100.
                from = len - bodyhere;
                if (!SendAll(client, buf, from))
                    break;
            }
            size_t take = len - from;
            // With cut at 1000, body at 900 and 300 new bytes, take becomes 100. The subtraction
            // cannot wrap, since the loop ends as soon as body reaches cut.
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
        // The backlog lets a new connection wait while Serve is busy with the one before it.
        if (bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenfd, 8) != 0 ||
            getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            bool first = true;
            while (!stop.load()) {
                pollfd p{listenfd, POLLIN, 0};
                // The 50 ms limit lets the thread notice stop even when nobody connects.
                if (poll(&p, 1, 50) != 1)
                    continue;
                int c = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    continue;
                Serve(c, first);
                // Cleared whatever Serve did, so only the first accepted connection can be cut.
                first = false;
                // This close is what the download sees as its connection ending early.
                close(c);
            }
        });
        return true;
    }
    ~Relay()
    {
        // The thread is joined before the listener is closed, so it never polls a closed
        // descriptor. After a failed Start there is no thread to join.
        stop.store(true);
        if (thread.joinable())
            thread.join();
        if (listenfd >= 0)
            close(listenfd);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_resume URL SHA256 [CUT_PERCENT]\n");
        return 2;
    }
    const std::string url = argv[1];
    int percent = argc > 3 ? std::atoi(argv[3]) : 50;
    // http://127.0.0.1:PORT/PATH
    size_t colon = url.find(':', 7), slash = url.find('/', 7);
    if (url.compare(0, 17, "http://127.0.0.1:") != 0 || colon == std::string::npos ||
        slash == std::string::npos || percent < 1 || percent > 99) {
        std::fprintf(stderr, "bench_resume: URL must be http://127.0.0.1:PORT/PATH\n");
        return 2;
    }
    int upstream = std::atoi(url.c_str() + colon + 1);
    const std::string path = url.substr(slash);

    // The file's size, from a HEAD through a plain connection.
    uint64_t size = 0;
    {
        int fd = ConnectTo(upstream);
        std::string head = "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::string answer;
        char buf[4096];
        // "Connection: close" asks the server to close after its answer, which is what ends this
        // read loop.
        if (fd >= 0 && SendAll(fd, head.data(), head.size()))
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                answer.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        size_t at = answer.find("Content-Length: ");
        if (at != std::string::npos)
            size = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
    }
    // Zero stands for a failed connection as well as a missing header, and stopping here also
    // keeps the share below from dividing by zero.
    if (!size) {
        std::fprintf(stderr, "bench_resume: no Content-Length for %s\n", url.c_str());
        return 1;
    }

    Relay relay;
    // Multiplied before dividing, so the percentage is not lost to integer division: 1001 bytes at
    // 50 percent give a cut of 500.
    if (!relay.Start(upstream, size * static_cast<uint64_t>(percent) / 100))
        return 1;
    const std::string relayed = "http://127.0.0.1:" + std::to_string(relay.port) + path;
    setenv("VYR_ENGINE_URL", relayed.c_str(), 1);
    setenv("VYR_ENGINE_SHA256", argv[2], 1);
    setenv("VYRTE_OUT", "status engine up\\n", 1);
    Plug_GetFuncs(1);

    char dir[] = "/tmp/vyrbench-home-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    // A fresh HOME, set before the context is created, means that the files looked for below
    // cannot be left from an earlier run.
    setenv("HOME", dir, 1);
    const std::string folder = std::string(dir) + "/.vyr/";
    int token = 0;
    PlugHostHooks hooks = {nullptr, nullptr};
    PlugContext *ctx = Plug_CreateContext(&token, &hooks);
    auto began = Clock::now();
    if (!ctx || !Plug_StartContext(ctx))
        return 1;
    double installed = -1;
    auto deadline = began + std::chrono::seconds(120);
    // Ends when a file appears, after 120 seconds, or when the session stops running; installed
    // stays -1 in the last two cases.
    while (Clock::now() < deadline && ctx->running) {
        if (Exists(folder + "pendingtestgl.tmp") || Exists(folder + "curtestgl")) {
            installed = std::chrono::duration<double>(Clock::now() - began).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    char text[PLUG_TEXT_FIELD];
    // Copied while the context still exists, for the failure message printed after it is
    // destroyed.
    Plug_CopyStatus(ctx, text, sizeof text);
    Plug_DestroyContext(ctx);
    std::error_code ec;
    // Either file may be absent; with ec, a failure is stored rather than thrown, and the cleanup
    // goes on.
    std::filesystem::permissions(folder + "curtestgl", std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(folder + "pendingtestgl.tmp", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
    if (installed < 0) {
        std::fprintf(stderr, "bench_resume: the engine was not installed: %s\n", text);
        return 1;
    }
    // The relay thread is still running and may append. As g is declared after relay, it is
    // released before the destructor joins that thread, which might itself be waiting for the
    // lock.
    std::lock_guard<std::mutex> g(relay.lock);
    uint64_t first = relay.bodies.size() > 0 ? relay.bodies[0] : 0;
    // After a cut at 50 percent, a second connection that carries just the rest gives a share of
    // about 0.500, and one that starts over gives 1.000. Later connections show only in the
    // connections count.
    uint64_t second = relay.bodies.size() > 1 ? relay.bodies[1] : 0;
    std::printf("installed=%.3f connections=%zu first_body=%llu second_body=%llu "
                "second_share=%.3f range=\"%s\"\n",
                installed, relay.bodies.size(), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(second),
                static_cast<double>(second) / static_cast<double>(size),
                relay.ranges.size() > 1 ? relay.ranges[1].c_str() : "");
    return 0;
}
