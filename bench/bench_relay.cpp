// A bad link in front of a server on loopback, for the engine download and
// curl and wget to meet the same one: each connection's request goes to the
// server as it is and its answer comes back, cut (closed) once CUT body
// bytes of that connection have passed, and no faster than RATE bytes a
// second. 0 for either leaves it out.
//
//   bench_relay UPSTREAM_PORT CUT RATE
//
// Prints "port=N" once it listens on 127.0.0.1:N, then serves until its
// standard input ends (the script closes it, or dies). At the end it prints
// "connections=N".
#include "bench_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int upstream = 0;
uint64_t cut = 0;
uint64_t rate = 0;
std::atomic<int> connections{0};

// Sends n bytes no sooner than the rate allows, counted from began over
// `sent` bytes already passed.
bool Paced(int fd, const char *p, size_t n, Clock::time_point began, uint64_t *sent)
{
    while (n > 0) {
        size_t slice = n;
        if (rate) {
            // A twentieth of a second's bytes at a time, each when it is due.
            slice = std::min<size_t>(n, std::max<uint64_t>(rate / 20, 1));
            auto due = began + std::chrono::microseconds(*sent * 1000000 / rate);
            std::this_thread::sleep_until(due);
        }
        if (!SendAll(fd, p, slice))
            return false;
        p += slice;
        n -= slice;
        *sent += slice;
    }
    return true;
}

void Serve(int client)
{
    std::string request;
    char buf[65536];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) {
            close(client);
            return;
        }
        request.append(buf, static_cast<size_t>(n));
    }
    int server = ConnectTo(upstream);
    if (server < 0 || !SendAll(server, request.data(), request.size())) {
        if (server >= 0)
            close(server);
        close(client);
        return;
    }
    std::string head;
    bool inbody = false;
    uint64_t body = 0, sent = 0;
    const auto began = Clock::now();
    for (;;) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        size_t len = static_cast<size_t>(n), from = HeaderPart(head, inbody, buf, len);
        if (from && !Paced(client, buf, from, began, &sent))
            break;
        if (!inbody)
            continue;
        size_t take = len - from;
        if (cut && body + take > cut)
            take = static_cast<size_t>(cut - body);
        if (!Paced(client, buf + from, take, began, &sent))
            break;
        body += take;
        if (cut && body >= cut)
            break;
    }
    close(server);
    close(client);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_relay UPSTREAM_PORT CUT RATE\n");
        return 2;
    }
    upstream = std::atoi(argv[1]);
    cut = std::strtoull(argv[2], nullptr, 10);
    rate = std::strtoull(argv[3], nullptr, 10);
    int listenfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listenfd < 0 || bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listenfd, 16) != 0 ||
        getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        std::perror("bench_relay");
        return 1;
    }
    std::printf("port=%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        pollfd p[2] = {{listenfd, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents) {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
        if (p[0].revents & POLLIN) {
            int c = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                connections++;
                std::thread(Serve, c).detach();
            }
        }
    }
    std::printf("connections=%d\n", connections.load());
    close(listenfd);
    return 0;
}
