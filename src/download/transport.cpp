// Plain TCP behind the transport table.
#include "transport.h"

#include "sys_fd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

long PlainRead(NetTransport *t, char *buf, size_t len)
{
    ssize_t n = recv(t->sock, buf, len, 0);
    if (n >= 0)
        return static_cast<long>(n);
    if (Sys_WouldBlock(errno) || errno == EINTR) {
        t->waitevents = POLLIN;
        return NT_AGAIN;
    }
    t->logged = 0;
    return NT_FAILED;
}

long PlainWrite(NetTransport *t, const char *buf, size_t len)
{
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
    return 0;
}

void PlainClose(NetTransport *t)
{
    t->ops = nullptr;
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
    return t->ssl && t->waitevents ? t->waitevents : wanted;
}
