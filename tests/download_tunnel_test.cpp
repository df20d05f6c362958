// The proxy's tunnel as a transport over plain TCP, on a socket pair: the
// CONNECT it sends, what each reply comes to (with where it splits), the log
// line of each failure, and the bytes passing through once it is open.
#include "support.h"

#include "proxyenv.h"
#include "transport.h"
#include "tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vyrtest;

namespace {

// A socket pair, both ends closed when it goes: [0] under the tunnel, [1] the proxy.
struct Pair {
    Pair() { ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) == 0; }
    ~Pair()
    {
        if (ok) {
            close(fd[0]);
            close(fd[1]);
        }
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    int fd[2] = {-1, -1};
    bool ok = false;
};

// Closes the tunnel when it goes, if it is still set up.
struct TunnelGuard {
    explicit TunnelGuard(NetTunnel *n) : n_(n) {}
    ~TunnelGuard()
    {
        if (n_->link.ops)
            n_->link.ops->Close(&n_->link);
    }
    TunnelGuard(const TunnelGuard &) = delete;
    TunnelGuard &operator=(const TunnelGuard &) = delete;
    NetTunnel *const n_;
};

// What the proxy has sent the tunnel's way, all of it.
std::string Drain(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

struct TunnelRow {
    const char *name;
    std::vector<std::string> reply; // the proxy's pieces, a step after each
    bool closes;                    // the proxy closes behind its pieces, a step after that
    TunnelStep outcome;             // the last step's
    const char *line;               // in the log after a failure
};

constexpr const char *PROXY = "127.0.0.1:3128";
constexpr const char *TARGET = "example.test:443";

TEST(Tunnel, EachReplyOpensOrFailsTheTunnel)
{
    const TunnelRow rows[] = {
        {"a 200 opens it", {"HTTP/1.1 200 Connection established\r\n\r\n"}, false, TUNNEL_OPENED,
         ""},
        {"a reply in pieces", {"HTTP/1.1 200 OK\r\n", "Via: 1.1 p\r\n", "\r\n"}, false,
         TUNNEL_OPENED, ""},
        {"an interim reply before it", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"},
         false, TUNNEL_OPENED, ""},
        {"a refusal names the proxy, the server and the status",
         {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}, false,
         TUNNEL_FAILED,
         "HTTP: proxy 127.0.0.1:3128 refused the tunnel to example.test:443: 407 Proxy "
         "Authentication Required\n"},
        {"bytes behind the reply", {"HTTP/1.1 200 OK\r\n\r\nearly"}, false, TUNNEL_FAILED,
         "HTTP: proxy 127.0.0.1:3128 sent bytes behind its reply to the tunnel request\n"},
        {"no HTTP reply at all", {"SSH-2.0-other\r\n\r\n"}, false, TUNNEL_FAILED,
         "HTTP: proxy 127.0.0.1:3128 sent no usable reply to the tunnel request\n"},
        {"closed before its reply ends", {"HTTP/1.1 200"}, true, TUNNEL_FAILED,
         "HTTP: proxy 127.0.0.1:3128 closed the connection instead of opening a tunnel to "
         "example.test:443\n"},
    };
    ProxyChoice proxy{};
    ASSERT_TRUE(PROXY_Parse(PROXY, &proxy));
    for (const TunnelRow &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p;
        ASSERT_TRUE(p.ok);
        NetTransport tcp;
        NT_AttachPlain(&tcp, p.fd[0]);
        NetTunnel n;
        ASSERT_TRUE(TUNNEL_Attach(&n, &tcp, proxy, TARGET, PROXY, TARGET));
        TunnelGuard guard(&n);
        size_t received = 0;
        EXPECT_EQ(TUNNEL_Open(&n, &received), TUNNEL_SENT);
        EXPECT_EQ(n.state, TS_REPLY);
        EXPECT_EQ(Drain(p.fd[1]).rfind("CONNECT example.test:443 HTTP/1.1\r\nHost: "
                                       "example.test:443\r\n", 0),
                  0u);
        EXPECT_EQ(TUNNEL_Open(&n, &received), TUNNEL_WAITING); // nothing yet
        TunnelStep last = TUNNEL_WAITING;
        for (size_t i = 0; i < row.reply.size(); i++) {
            const std::string &piece = row.reply[i];
            ASSERT_EQ(send(p.fd[1], piece.data(), piece.size(), 0), ssize_t(piece.size()));
            last = TUNNEL_Open(&n, &received);
            EXPECT_EQ(received, piece.size());
            if (i + 1 < row.reply.size() || row.closes) {
                EXPECT_EQ(last, TUNNEL_WAITING) << "piece " << i;
            }
        }
        if (row.closes) {
            shutdown(p.fd[1], SHUT_WR);
            last = TUNNEL_Open(&n, &received);
        }
        EXPECT_EQ(last, row.outcome);
        if (row.line[0]) {
            EXPECT_NE(LogText().find(row.line), std::string::npos) << LogText();
        }
        if (row.outcome == TUNNEL_OPENED) {
            // Open: bytes pass through both ways, and the buffer is gone.
            EXPECT_EQ(n.state, TS_OPEN);
            EXPECT_EQ(n.buffer, nullptr);
            EXPECT_EQ(n.link.ops->Write(&n.link, "hello", 5), 5);
            EXPECT_EQ(Drain(p.fd[1]), "hello");
            ASSERT_EQ(send(p.fd[1], "back", 4, 0), 4);
            char buf[8];
            EXPECT_EQ(n.link.ops->Read(&n.link, buf, sizeof buf), 4);
            EXPECT_EQ(std::string(buf, 4), "back");
            EXPECT_EQ(n.link.ops->Read(&n.link, buf, sizeof buf), NT_AGAIN);
            EXPECT_EQ(n.link.ops->Pending(&n.link), 0);
        }
        n.link.ops->Close(&n.link);
        EXPECT_EQ(n.link.ops, nullptr);
    }
}

} // namespace
