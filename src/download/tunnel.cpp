// The CONNECT tunnel: the request out, the reply in, then bytes through.
#include "tunnel.h"

#include "log.h"

#include <cstdlib>
#include <cstring>

namespace {

// Bytes a receive of the reply leaves free behind what it reads: one for the
// NUL that keeps the held bytes ended, the rest spare, as the HTTP reader's.
constexpr size_t TUNNEL_RECEIVE_TAIL = 15;

NetTunnel *Of(NetTransport *t)
{
    return reinterpret_cast<NetTunnel *>(t);
}

long TunnelRead(NetTransport *t, char *buf, size_t len)
{
    NetTransport *b = t->below;
    return b->ops->Read(b, buf, len);
}

long TunnelWrite(NetTransport *t, const char *buf, size_t len)
{
    NetTransport *b = t->below;
    return b->ops->Write(b, buf, len);
}

int TunnelPending(const NetTransport *t)
{
    const NetTransport *b = t->below;
    return b->ops->Pending(b);
}

void TunnelClose(NetTransport *t)
{
    NetTunnel *n = Of(t);
    std::free(n->buffer);
    n->buffer = nullptr;
    n->bufferlen = 0;
    t->ops = nullptr;
}

// Drops len bytes from the front of the buffer and keeps it NUL-ended.
void Consume(NetTunnel *n, size_t len)
{
    std::memmove(n->buffer, n->buffer + len, n->bufferlen - len);
    n->bufferlen -= len;
    n->buffer[n->bufferlen] = 0;
}

// What the proxy's reply, as far as it is held, says: 1 the tunnel is open
// (a 2xx and nothing behind it), 0 more is due, -1 anything else (logged,
// naming the proxy).
int Reply(NetTunnel *n)
{
    HttpHeader *h = &n->head;
    for (;;) {
        switch (HTTPPARSE_Feed(h, n->buffer, n->bufferlen)) {
        case HR_MORE:
            return 0;
        case HR_COOKIE:
            continue; // a proxy's cookies are not the server's
        case HR_INTERIM:
            Consume(n, h->length);
            continue;
        case HR_FINAL:
        case HR_BADLENGTH:
            if (h->code < 200 || h->code > 299) {
                Con_Printf("HTTP: proxy %s refused the tunnel to %s: %03d%.*s\n", n->proxy,
                           n->server, h->code, int(h->restlen), n->buffer + h->restfrom);
                return -1;
            }
            if (n->bufferlen != h->length) {
                // The server speaks only after our first TLS message.
                Con_Printf("HTTP: proxy %s sent bytes behind its reply to the tunnel request\n",
                           n->proxy);
                return -1;
            }
            return 1;
        default:
            Con_Printf("HTTP: proxy %s sent no usable reply to the tunnel request\n", n->proxy);
            return -1;
        }
    }
}

TunnelStep Send(NetTunnel *n)
{
    long sent = n->link.below->ops->Write(n->link.below, n->buffer, n->bufferlen);
    if (sent == NT_AGAIN)
        return TUNNEL_SENDWAIT;
    if (sent < 0)
        return TUNNEL_SENDLOST;
    Consume(n, static_cast<size_t>(sent));
    if (!n->bufferlen)
        n->state = TS_REPLY;
    return TUNNEL_SENT;
}

TunnelStep Receive(NetTunnel *n, size_t *received)
{
    long got = NT_FAILED;
    if (TUNNEL_BUFFER - n->bufferlen > TUNNEL_RECEIVE_TAIL)
        got = n->link.below->ops->Read(n->link.below, n->buffer + n->bufferlen,
                                  TUNNEL_BUFFER - TUNNEL_RECEIVE_TAIL - n->bufferlen);
    if (got == NT_AGAIN)
        return TUNNEL_WAITING;
    if (got <= 0) {
        Con_Printf("HTTP: proxy %s closed the connection instead of opening a tunnel to %s\n",
                   n->proxy, n->server);
        return TUNNEL_FAILED;
    }
    n->bufferlen += static_cast<size_t>(got);
    n->buffer[n->bufferlen] = 0;
    *received = static_cast<size_t>(got);
    int r = Reply(n);
    if (r < 0)
        return TUNNEL_FAILED;
    if (r == 0)
        return TUNNEL_WAITING;
    std::free(n->buffer);
    n->buffer = nullptr;
    n->bufferlen = 0;
    n->state = TS_OPEN;
    return TUNNEL_OPENED;
}

} // namespace

const NetTransportOps NT_TUNNEL = {TunnelRead, TunnelWrite, TunnelPending, TunnelClose};

bool TUNNEL_Attach(NetTunnel *n, NetTransport *below, const ProxyChoice &proxy, const char *target,
                   const char *proxyname, const char *server) noexcept
{
    std::memset(n, 0, sizeof *n);
    n->buffer = static_cast<char *>(std::malloc(TUNNEL_BUFFER));
    if (!n->buffer) {
        Con_Printf("HTTP: out of memory\n");
        return false;
    }
    int len = PROXY_ConnectRequest(proxy, target, n->buffer, TUNNEL_BUFFER);
    if (len < 0) {
        std::free(n->buffer);
        n->buffer = nullptr;
        return false;
    }
    n->bufferlen = static_cast<size_t>(len);
    n->link.ops = &NT_TUNNEL;
    n->link.sock = below->sock;
    n->link.below = below;
    n->state = TS_SENDING;
    HTTPPARSE_Begin(&n->head);
    n->proxy = proxyname;
    n->server = server;
    return true;
}

TunnelStep TUNNEL_Open(NetTunnel *n, size_t *received) noexcept
{
    *received = 0;
    return n->state == TS_SENDING ? Send(n) : Receive(n, received);
}
