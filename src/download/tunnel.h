// A proxy's CONNECT tunnel as a transport over the one below it (plain TCP):
// it sends the CONNECT, reads the proxy's reply, and once the tunnel is open
// passes every byte through unchanged, so TLS with the server runs over it as
// over any other transport. Never blocks, as every transport. Worker thread
// (the connection's one thread).
//
// Every failure of the reply logs one line that begins "HTTP: proxy " and
// names the proxy (as host:port only: its credentials never go into a log
// line) and, where it helps, the server.
#ifndef TUNNEL_H
#define TUNNEL_H

#include "httpparse.h"
#include "proxyenv.h"
#include "transport.h"

#include <cstddef>

// The CONNECT's bytes, then the proxy's reply, are held in one buffer of
// this size: one receive takes all the proxy sent, so bytes it sends behind
// its reply are seen with it, and a reply header longer than
// HTTP_MAX_HEADER_BYTES is refused long before the buffer fills.
constexpr size_t TUNNEL_BUFFER = 524288;

// Where a tunnel stands.
enum TunnelState : int {
    TS_SENDING = 0, // the CONNECT's bytes remain to be sent to the proxy
    TS_REPLY = 1,   // reading the proxy's reply to the CONNECT
    TS_OPEN = 2,    // open: bytes pass through to the transport below
};

// What one step of opening the tunnel did.
enum TunnelStep : int {
    TUNNEL_SENT,      // CONNECT bytes went out
    TUNNEL_SENDWAIT,  // no CONNECT byte could go out now
    TUNNEL_SENDLOST,  // the connection broke while sending the CONNECT (not logged)
    TUNNEL_WAITING,   // the reply is not complete yet (received says what came now)
    TUNNEL_OPENED,    // the proxy opened the tunnel; the buffer is released
    TUNNEL_FAILED,    // the proxy refused, closed or answered nonsense (logged)
};

// One tunnel, held inside the connection record; link is what the transport
// above it (TLS) runs over.
struct NetTunnel {
    NetTransport link;   // ops NT_TUNNEL once attached; its below is the TCP transport
    TunnelState state;
    char *buffer;        // the CONNECT while sending, the reply after; null once open
    size_t bufferlen;    // bytes held in buffer (not yet sent / not yet consumed)
    HttpHeader head;     // the reply's parser (TS_REPLY)
    const char *proxy;   // the proxy's "host:port", for log lines; the caller's text
    const char *server;  // the server's host part, for log lines; the caller's text
};

// The tunnel's table: Read and Write pass through to the transport below
// (only once open), Pending asks it, Close frees the buffer.
extern const NetTransportOps NT_TUNNEL;

// Sets n up over below for the CONNECT to target ("host:port") through
// proxy, naming proxyname and server in its log lines (both must outlive n).
// Returns false, logged, with n's buffer released, when memory cannot be had
// or the request does not fit.
bool TUNNEL_Attach(NetTunnel *n, NetTransport *below, const ProxyChoice &proxy, const char *target,
                   const char *proxyname, const char *server) noexcept;

// One step of opening: sends CONNECT bytes, or receives into the reply and
// reads what it says. Stores the bytes received in *received. Only before
// TS_OPEN.
TunnelStep TUNNEL_Open(NetTunnel *n, size_t *received) noexcept;

#endif
