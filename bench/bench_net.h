// Loopback sockets for the benchmarks' own relays.
#ifndef VYR_BENCH_NET_H
#define VYR_BENCH_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// A connection to 127.0.0.1:port, or -1.
inline int ConnectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Sends all n bytes (blocking); false when the peer has gone.
inline bool SendAll(int fd, const char *p, size_t n)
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

// Follows an answer through its receives: the bytes of this one (len at buf)
// that still belong to the header, all of them until its end has come;
// inbody is set from there on, and then 0 is returned.
inline size_t HeaderPart(std::string &head, bool &inbody, const char *buf, size_t len)
{
    if (inbody)
        return 0;
    head.append(buf, len);
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos)
        return len;
    inbody = true;
    return len - (head.size() - (end + 4));
}

#endif
