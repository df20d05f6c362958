// The byte stream under an HTTP connection: plain TCP, TLS, or a proxy's
// tunnel (tunnel.h), behind one table of functions, each over the socket or
// over the transport below it (TLS over a tunnel over TCP), so the reader
// calls the same four operations whatever the scheme and the way there. Never blocks: a call that
// cannot go on says what it waits for, and the caller waits on the socket in
// its own bounded steps. Worker thread (the connection's one thread).
#ifndef TRANSPORT_H
#define TRANSPORT_H

#include "netaddr.h"

#include <cstddef>
#include <cstdint>

struct NetTransport;
struct ssl_st;

// What Read and Write return besides a count of bytes.
constexpr long NT_AGAIN = -1;  // nothing moved now; wait for waitevents on the socket
constexpr long NT_FAILED = -2; // the stream is broken (errno says why for plain TCP)

// Longest host name a transport keeps for its checks and log lines: a name
// in the DNS takes at most 255 bytes, so every name that can be looked up
// fits.
constexpr size_t NT_MAX_PEER = 255;

struct NetTransportOps {
    // Reads up to len bytes into buf: the count, 0 at the peer's end of the
    // stream, NT_AGAIN or NT_FAILED.
    long (*Read)(NetTransport *t, char *buf, size_t len);
    // Writes up to len bytes of buf: the count taken (at least 1), NT_AGAIN
    // or NT_FAILED. After NT_AGAIN the same bytes must be offered again.
    // Never raises SIGPIPE.
    long (*Write)(NetTransport *t, const char *buf, size_t len);
    // Nonzero when Read can return bytes without waiting on the socket
    // (TLS holds decrypted or buffered bytes): the caller must not wait then.
    int (*Pending)(const NetTransport *t);
    // Releases what the transport holds besides the socket; ops is null
    // afterwards. The socket and the transport below stay the caller's to
    // close.
    void (*Close)(NetTransport *t);
};

// One connection's transport, held inside the connection record.
struct NetTransport {
    const NetTransportOps *ops; // NT_PLAIN, the TLS table, or null before set-up
    int sock;                   // the connected non-blocking socket; not owned
    NetTransport *below;        // the transport this one runs over; null: sock itself
    short waitevents;           // poll events the last NT_AGAIN waits for
    int logged;                 // 1 when the last NT_FAILED was logged by the transport
    int eof;                    // 1 once the socket read its end (TLS's socket layer)
    int cause;                  // the DlCause (dlrecord.h) of a failed handshake, else 0
    ssl_st *ssl;                // the TLS session; null for plain TCP
    char peer[NT_MAX_PEER + 1]; // the host name TLS checks and sends, for log lines
};

// Plain TCP: recv and send(MSG_NOSIGNAL) on the socket, nothing pending.
extern const NetTransportOps NT_PLAIN;

// Sets t up as plain TCP over sock.
void NT_AttachPlain(NetTransport *t, int sock) noexcept;

// The poll events to wait for: what the caller itself waits for (POLLIN to
// read, POLLOUT to write), unless the transport's last call said it needs
// other ones to go on (TLS reads may need to write, and writes to read).
short NT_WaitEvents(const NetTransport *t, short wanted) noexcept;

// ---- The connect under the transports: one of a name's addresses ----

// The wait before the next address is tried while the one before it is still
// connecting (it begins at once when the one before fails): an address that
// never answers holds the connection back this long, not the connect limit,
// and one that answers at once is not raced by the others.
constexpr int NT_NEXT_ADDRESS_MS = 250;

// Connects begun without blocking to a name's addresses, a new one every
// NT_NEXT_ADDRESS_MS, all polled together; the first to connect wins.
struct NetConnect {
    sockaddr_storage addr[NET_MAX_ADDRESSES]; // in the order they are tried
    int sock[NET_MAX_ADDRESSES]; // each begun address's socket while its connect is
                                 // under way, else -1 (those past begun are unset)
    int count;                   // addresses
    int begun;                   // connects begun: those of the first begun addresses
    int64_t nextat;              // when the next begins (monotonic ms) unless one fails first
    int lasterr;                 // why the last one failed (errno; ETIMEDOUT at the limit)
};

// How an address's connect ended, as NT_ConnectStep reports it.
enum NtAttemptEnd : int {
    NT_ATTEMPT_FAILED = 0, // the connect failed: err says why
    NT_ATTEMPT_CONNECTED,  // it won
    NT_ATTEMPT_LEFT,       // closed under way: another address connected first
    NT_ATTEMPT_UNANSWERED, // closed under way at the deadline
    NT_ATTEMPT_UNTRIED,    // never begun: the deadline came first
};
using NtAttemptReport = void (*)(void *arg, const sockaddr *addr, NtAttemptEnd end, int err);

// Sets n up for count addresses (at most NET_MAX_ADDRESSES) with no connect
// begun, ordered so a family that is down everywhere costs one wait: the
// first address's family first, the other family's next, and so on
// alternating, each family in its own order.
void NT_ConnectBegin(NetConnect *n, const sockaddr_storage *addrs, int count) noexcept;

// One step: begins the connects that are due, waits up to waitms (less when
// the next is due or the deadline comes first) on those under way, and
// reports each address whose connect ended through report. Returns the
// socket that connected (the caller's now; every other one is closed),
// NT_AGAIN while connects are under way or to begin, or NT_FAILED once
// every address failed or deadline (monotonic ms) has passed (every socket
// closed; lasterr says why).
int NT_ConnectStep(NetConnect *n, int waitms, int64_t deadline, NtAttemptReport report,
                   void *arg) noexcept;

// Closes the sockets of every connect under way, without a report.
void NT_ConnectClose(NetConnect *n) noexcept;

#endif
