// Plain TCP behind the transport table, and the connect to one of a name's
// addresses under it.
#include "transport.h"

#include "sys_clock.h"
#include "sys_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the bytes received, 0 once the peer has ended its side, NT_AGAIN when a poll must come
// first, or NT_FAILED with errno as recv left it.
long PlainRead(NetTransport *t, char *buf, size_t len)
{
    ssize_t n = recv(t->sock, buf, len, 0);
    if (n >= 0)
        return static_cast<long>(n);
    // An interrupted call is treated like an empty socket: the caller polls and calls again.
    if (Sys_WouldBlock(errno) || errno == EINTR) {
        t->waitevents = POLLIN;
        return NT_AGAIN;
    }
    // Nothing was printed here, so the flag leaves the logging to the caller.
    t->logged = 0;
    return NT_FAILED;
}

long PlainWrite(NetTransport *t, const char *buf, size_t len)
{
    // May take fewer than len bytes; the caller sends the rest. MSG_NOSIGNAL turns a closed peer
    // into EPIPE instead of a SIGPIPE that could end the process.
    ssize_t n = send(t->sock, buf, len, MSG_NOSIGNAL);
    if (n > 0)
        return static_cast<long>(n);
    if (n < 0 && (Sys_WouldBlock(errno) || errno == EINTR)) {
        t->waitevents = POLLOUT;
        return NT_AGAIN;
    }
    t->logged = 0;
    return NT_FAILED;
}

int PlainPending(const NetTransport *)
{
    // No bytes are held above the socket, so poll alone tells whether there is something to read.
    return 0;
}

void PlainClose(NetTransport *t)
{
    // The socket stays open and remains the caller's to close.
    t->ops = nullptr;
}

// Begins a connect to addr without blocking: its socket, or -1 with errno
// set when it failed at once.
int BeginOne(const sockaddr_storage &addr)
{
    int family = addr.ss_family;
    int s = Sys_KeepFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (s < 0)
        return -1;
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // EINPROGRESS is the usual result on a non-blocking socket; a connect that completes at once
    // is also left for the step's poll to find.
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), len) != 0 && errno != EINPROGRESS) {
        // close may change errno, which the caller reports.
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

// Ends every connect under way, each reported as end, and the addresses not
// begun as NT_ATTEMPT_UNTRIED when untried is set.
void EndAll(NetConnect *n, NtAttemptEnd end, bool untried, NtAttemptReport report, void *arg)
{
    for (int i = 0; i < n->begun; i++) {
        if (n->sock[i] == -1)
            continue;
        close(n->sock[i]);
        n->sock[i] = -1;
        if (report)
            report(arg, reinterpret_cast<const sockaddr *>(&n->addr[i]), end, 0);
    }
    // Moving begun up to count keeps a later step from starting these. report must not be null
    // when untried is set.
    for (; untried && n->begun < n->count; n->begun++) {
        n->sock[n->begun] = -1; // never opened: nothing for a later close
        report(arg, reinterpret_cast<const sockaddr *>(&n->addr[n->begun]), NT_ATTEMPT_UNTRIED, 0);
    }
}

} // namespace

const NetTransportOps NT_PLAIN = {PlainRead, PlainWrite, PlainPending, PlainClose};

void NT_AttachPlain(NetTransport *t, int sock) noexcept
{
    std::memset(t, 0, sizeof *t);
    t->ops = &NT_PLAIN;
    t->sock = sock;
}

short NT_WaitEvents(const NetTransport *t, short wanted) noexcept
{
    // A TLS session may have to read before it can write, or the reverse, so what it last waited
    // for overrides wanted. Plain transports have a null ssl and get wanted.
    return t->ssl && t->waitevents ? t->waitevents : wanted;
}

void NT_ConnectBegin(NetConnect *n, const sockaddr_storage *addrs, int count) noexcept
{
    count = std::min(count, NET_MAX_ADDRESSES);
    // sock is left unset: only slots below begun hold a meaningful value.
    n->count = 0;
    n->begun = 0;
    n->nextat = 0;
    n->lasterr = 0;
    if (count <= 0)
        return;
    // Alternates between the first address's family and the other one.
    int first[NET_MAX_ADDRESSES], other[NET_MAX_ADDRESSES], nfirst = 0, nother = 0;
    for (int i = 0; i < count; i++) {
        if (addrs[i].ss_family == addrs[0].ss_family)
            first[nfirst++] = i;
        else
            other[nother++] = i;
    }
    // With families 6, 6, 6, 4 the order becomes addresses 0, 3, 1, 2, so one dead family delays
    // the other by a single turn.
    for (int i = 0; i < std::max(nfirst, nother); i++) {
        if (i < nfirst)
            n->addr[n->count++] = addrs[first[i]];
        if (i < nother)
            n->addr[n->count++] = addrs[other[i]];
    }
}

// Returns the connected socket, then owned by the caller, NT_AGAIN to be called again, or
// NT_FAILED with the last error in lasterr.
int NT_ConnectStep(NetConnect *n, int waitms, int64_t deadline, NtAttemptReport report,
                   void *arg) noexcept
{
    int64_t now = Sys_NowMs();
    if (now >= deadline) {
        n->lasterr = ETIMEDOUT;
        EndAll(n, NT_ATTEMPT_UNANSWERED, true, report, arg);
        return static_cast<int>(NT_FAILED);
    }
    pollfd p[NET_MAX_ADDRESSES];
    int under = 0, index[NET_MAX_ADDRESSES];
    for (int i = 0; i < n->begun; i++)
        if (n->sock[i] != -1)
            under++;
    // The next begins when it is due, or at once when none is under way (the
    // one before failed); one that fails at once lets the next begin.
    while (n->begun < n->count && (now >= n->nextat || under == 0)) {
        int i = n->begun++;
        n->sock[i] = BeginOne(n->addr[i]);
        if (n->sock[i] == -1) {
            n->lasterr = errno;
            report(arg, reinterpret_cast<const sockaddr *>(&n->addr[i]), NT_ATTEMPT_FAILED, errno);
            continue;
        }
        under++;
        // Counted from now, this also ends the loop after one connect gets under way.
        n->nextat = now + NT_NEXT_ADDRESS_MS;
    }
    if (under == 0)
        return static_cast<int>(NT_FAILED);

    int np = 0;
    for (int i = 0; i < n->begun; i++) {
        if (n->sock[i] == -1)
            continue;
        p[np] = {n->sock[i], POLLOUT, 0};
        // Finished slots are skipped, so sockets {-1, 7, 9} give poll entries 0 and 1 for slots 1
        // and 2.
        index[np++] = i;
    }
    int64_t until = deadline;
    if (n->begun < n->count)
        until = std::min(until, n->nextat);
    // Sleeps until the nearest of waitms, the next start and the deadline: at 1000 with nextat
    // 1200, deadline 5000 and waitms 500, 200 ms. waitms must not be negative. On a timeout
    // revents stay 0 and the loop below does nothing.
    poll(p, static_cast<nfds_t>(np), static_cast<int>(std::clamp<int64_t>(until - now, 0, waitms)));

    for (int k = 0; k < np; k++) {
        if (!(p[k].revents & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        int i = index[k];
        int err = 0;
        socklen_t len = sizeof err;
        // Poll also wakes for a refused connect; SO_ERROR tells which it was.
        if (getsockopt(n->sock[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        const sockaddr *addr = reinterpret_cast<const sockaddr *>(&n->addr[i]);
        if (err == 0) {
            int s = n->sock[i];
            // Cleared before EndAll, which would otherwise close the winning socket too.
            n->sock[i] = -1;
            report(arg, addr, NT_ATTEMPT_CONNECTED, 0);
            EndAll(n, NT_ATTEMPT_LEFT, false, report, arg);
            return s;
        }
        close(n->sock[i]);
        n->sock[i] = -1;
        n->lasterr = err;
        n->nextat = Sys_NowMs(); // the next one begins at once
        report(arg, addr, NT_ATTEMPT_FAILED, err);
        under--;
    }
    // With none under way but addresses left, the result is NT_AGAIN and the next step begins one.
    if (under == 0 && n->begun == n->count)
        return static_cast<int>(NT_FAILED);
    return static_cast<int>(NT_AGAIN);
}

void NT_ConnectClose(NetConnect *n) noexcept
{
    // Harmless after a success or a second time, since ended slots hold -1.
    EndAll(n, NT_ATTEMPT_LEFT, false, nullptr, nullptr);
}
