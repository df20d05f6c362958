// The HTTP client: connection set-up, the request, and the response reader,
// which feeds the received bytes to the header parser (httpparse) and the
// chunked decoder (httpchunked) and acts on what they find.
#include "httpclient.h"

#include "cookies.h"
#include "log.h"
#include "netaddr.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "text.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> http_connectlimit{HTTP_CONNECT_TIMEOUT_MS};
std::atomic<int> http_silencelimit{HTTP_SILENCE_TIMEOUT_MS};
std::atomic<int> http_ratewindow{HTTP_RATE_WINDOW_MS};
std::atomic<int> http_minrate{HTTP_MIN_RATE};

namespace {

int ConnectLimit() { return http_connectlimit.load(); }
int SilenceLimit() { return http_silencelimit.load(); }
int RateWindow() { return http_ratewindow.load(); }

// Bytes received at now, for the rate floor; now becomes the last activity.
void Moved(HttpConnection *c, int64_t now, size_t n)
{
    c->lastactivity = now;
    HTTPRATE_Count(&c->rate, now, RateWindow(), n);
}

// 0 when the connection has received too little over the last window
// (logged), else 1.
int RateHolds(HttpConnection *c)
{
    uint64_t moved = 0;
    int64_t span = 0;
    const int minrate = http_minrate.load();
    if (!HTTPRATE_TooSlow(&c->rate, Sys_NowMs(), RateWindow(), minrate, &moved, &span))
        return 1;
    Con_Printf("HTTP: %s sent %llu bytes in the last %.1f seconds, less than %d bytes a second\n",
               c->server, static_cast<unsigned long long>(moved), static_cast<double>(span) / 1000,
               minrate);
    return 0;
}

bool WouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Makes at least want bytes free behind bufferlen, growing the buffer by
// HTTP_GROW_BYTES (or want, when larger). False when memory cannot be had.
bool Reserve(HttpConnection *c, size_t want)
{
    if (c->buffersize - c->bufferlen >= want)
        return true;
    size_t grow = want > HTTP_GROW_BYTES ? want : HTTP_GROW_BYTES;
    char *b = static_cast<char *>(std::realloc(c->buffer, c->buffersize + grow));
    if (!b) {
        Con_Printf("HTTP: out of memory\n");
        return false;
    }
    c->buffer = b;
    c->buffersize += grow;
    return true;
}

// Drops n bytes from the front of the buffer and keeps it NUL-ended.
void Consume(HttpConnection *c, size_t n)
{
    std::memmove(c->buffer, c->buffer + n, c->bufferlen - n);
    c->bufferlen -= n;
    c->buffer[c->bufferlen] = 0;
}

void LogConnectError(const HttpConnection *c, int err)
{
    if (err == EACCES) {
        Con_Printf("HTTP: connect(%s): access denied. Check firewall.\n", c->server);
    } else if (err == ETIMEDOUT) {
        Con_Printf("HTTP: connect(%s): timed out.\n", c->server);
    } else {
        char text[128];
        Con_Printf("HTTP: connect(%s): %s", c->server, strerror_r(err, text, sizeof text));
    }
}

// 0 when the connection has moved no byte for the silence limit (logged),
// else 1: a step that found nothing to do.
int Idle(const HttpConnection *c)
{
    int limit = SilenceLimit();
    if (Sys_NowMs() - c->lastactivity < limit)
        return 1;
    Con_Printf("HTTP: %s sent nothing for %d seconds\n", c->server, (limit + 999) / 1000);
    return 0;
}

// The end of the body: the final step, with the download's outcome.
int EndCheck(DlRecord *dl, HttpConnection *c, bool closed)
{
    bool complete;
    if (c->chunked)
        complete = HTTPCHUNKED_Complete(&c->chunk, closed);
    else
        complete = c->contentlength == -1 || uint64_t(c->contentlength) == c->totalreceived;
    dl->status.store(complete && dl->replycode.load() == 200 ? DS_DONE : DS_FAILED);
    return 0;
}

// Hands n decoded bytes at the front of the buffer to the sink, after the
// size limit check. False on failure (logged).
bool Deliver(DlRecord *dl, HttpConnection *c, size_t n)
{
    c->totalreceived += n;
    if (c->totalreceived > dl->sizelimit) {
        dl->replycode.store(413);
        Con_Printf("HTTP: request exceeds size limit\n");
        return false;
    }
    if (n && c->sink->WriteBytes(c->sink, c->buffer, static_cast<int>(n)) != static_cast<int>(n)) {
        Con_Printf("Write error whilst downloading %s\nDisk full?\n", dl->localname);
        return false;
    }
    return true;
}

// Delivers every byte held, up to the announced length; bytes beyond it are
// dropped. -1 on failure, 1 when the announced end is reached, else 0.
int DeliverPlain(DlRecord *dl, HttpConnection *c)
{
    size_t n = c->bufferlen;
    if (c->contentlength != -1) {
        uint64_t left = uint64_t(c->contentlength) - c->totalreceived;
        if (n > left)
            n = static_cast<size_t>(left);
    }
    if (!Deliver(dl, c, n))
        return -1;
    c->bufferlen = 0;
    return c->contentlength != -1 && c->totalreceived == uint64_t(c->contentlength);
}

// Decodes the held bytes in place and delivers what they held of the body.
// -1 on failure, 1 when the final empty line came, else 0.
int DeliverChunked(DlRecord *dl, HttpConnection *c)
{
    size_t n = 0;
    HttpChunkResult r = HTTPCHUNKED_Decode(&c->chunk, c->buffer, c->bufferlen, &n);
    if (r == CR_FAILED) {
        Con_Printf("HTTP: bad chunked body: %s\n", HTTPCHUNKED_ErrorText(c->chunk.error));
        return -1;
    }
    c->bufferlen = n;
    if (!Deliver(dl, c, n))
        return -1;
    c->bufferlen = 0;
    return r == CR_END;
}

// One body step: receive (when receive is set), deliver what is held whatever
// the receive said, then decide.
int BodyStep(DlRecord *dl, HttpConnection *c, bool receive)
{
    bool closed = false, moved = !receive;
    int err = 0;
    if (receive) {
        if (!Reserve(c, HTTP_GROW_BYTES))
            return 0;
        ssize_t n = recv(c->sock, c->buffer + c->bufferlen, c->buffersize - 1 - c->bufferlen, 0);
        if (n > 0) {
            c->bufferlen += static_cast<size_t>(n);
            Moved(c, Sys_NowMs(), static_cast<size_t>(n));
            moved = true;
        } else if (n == 0) {
            closed = true;
        } else if (!WouldBlock(errno)) {
            err = errno;
        }
    }
    int r = c->chunked ? DeliverChunked(dl, c) : DeliverPlain(dl, c);
    if (r < 0)
        return 0;
    dl->received.store(static_cast<uint32_t>(c->totalreceived));
    if (err) {
        char text[128];
        Con_Printf("HTTP: recv(%s): %s\n", c->server, strerror_r(err, text, sizeof text));
        return 0;
    }
    if (r == 1 || closed)
        return EndCheck(dl, c, closed);
    return moved ? 1 : Idle(c);
}

// The body begins with the bytes held: hands the content type (or null) to
// notifystarted, checks for a sink and an encoding it can take, gives the
// sink the announced length as a hint, and delivers.
int BodyStart(DlRecord *dl, HttpConnection *c, const char *contenttype, bool gzip)
{
    if (dl->notifystarted && !dl->notifystarted(dl, contenttype)) {
        dl->oncomplete = nullptr;
        dl->status.store(DS_FAILED);
        return 0;
    }
    if (!dl->file) {
        if (dl->localname[0])
            Con_Printf("HTTP: Couldn't open file \"%s\"\n", dl->localname);
        else
            Con_Printf("HTTP: Couldn't open temporary file\n");
        dl->status.store(DS_FAILED);
        return 0;
    }
    if (gzip) {
        Con_Printf("HTTP: no support for gzipped files \"%s\"\n", dl->localname);
        dl->status.store(DS_FAILED);
        return 0;
    }
    c->sink = dl->file;
    if (!c->chunked && c->contentlength > 0 && c->sink->Expect)
        c->sink->Expect(c->sink, uint64_t(c->contentlength));
    if (c->chunked)
        HTTPCHUNKED_Begin(&c->chunk, c->head.headerbytes);
    c->state = HS_BODY;
    dl->status.store(DS_RECEIVING);
    return BodyStep(dl, c, false);
}

// A 301, 302 or 303 with its location: makes the new address and hands the
// record back to DL_Decide. Returns the step's result.
int Redirect(DlRecord *dl, const HttpHeader *h)
{
    Con_Printf("HTTP: %03d %s (%s)\n", h->code, h->reason, h->location);
    if (!h->location[0]) {
        Con_Printf("Server redirected to null location\n");
        return 0;
    }
    if (!h->locationfits) {
        Con_Printf("HTTP: redirect location longer than %d characters\n", int(HTTP_MAX_LOCATION));
        return 0;
    }
    if (++dl->redirects > HTTP_MAX_REDIRECTS) {
        Con_Printf("HTTP: more than %d redirects\n", HTTP_MAX_REDIRECTS);
        return 0;
    }
    char next[sizeof dl->redir];
    size_t loclen = std::strlen(h->location);
    if (h->location[0] == '/') {
        // Same scheme and host, new path.
        const char *current = dl->redir[0] ? dl->redir : dl->url;
        const char *host = current + HTTP_SchemeLength(current, nullptr);
        const char *slash = std::strchr(host, '/');
        size_t keep = slash ? static_cast<size_t>(slash - current) : std::strlen(current);
        if (keep + loclen > sizeof next - 1) {
            Con_Printf("HTTP: redirect location longer than %d characters\n", int(HTTP_MAX_LOCATION));
            return 0;
        }
        std::memcpy(next, current, keep);
        std::memcpy(next + keep, h->location, loclen + 1);
    } else {
        std::memcpy(next, h->location, loclen + 1);
    }
    HTTP_Cleanup(dl);
    std::memcpy(dl->redir, next, std::strlen(next) + 1);
    dl->status.store(DS_WAITING);
    dl->poll = DL_Decide;
    return 1;
}

// A final header: follows a redirect, refuses any other code but 200 and an
// announced length over the limit, else drops the header from the buffer
// and begins the body.
int FinalHeader(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    c->chunked = h->chunked;
    c->contentlength = h->contentlength; // -1 for chunked bodies
    if (h->code == 301 || h->code == 302 || h->code == 303)
        return Redirect(dl, h);
    if (h->code != 200) {
        Con_Printf("HTTP: %03d%.*s\n", h->code, int(h->restlen), c->buffer + h->restfrom);
        return 0;
    }
    if (c->contentlength != -1 && uint64_t(c->contentlength) > dl->sizelimit) {
        dl->replycode.store(413);
        Con_Printf("HTTP: request exceeds size limit\n");
        return 0;
    }
    Consume(c, h->length);
    dl->totalsize.store(c->contentlength == -1 ? 0xFFFFFFFFu
                                               : static_cast<uint32_t>(c->contentlength));
    return BodyStart(dl, c, h->contenttype[0] ? h->contenttype : nullptr, h->gzip);
}

// Hands the held bytes to the header's parser and acts on what they come
// to: a raw reply, cookies, interim headers (dropped; the next may be held
// already), a final header, a failure, or nothing yet.
int EvaluateHeader(DlRecord *dl, HttpConnection *c)
{
    HttpHeader *h = &c->head;
    for (;;) {
        switch (HTTPPARSE_Feed(h, c->buffer, c->bufferlen)) {
        case HR_MORE:
            return 1;
        case HR_RAW:
            // Not an HTTP response: the whole reply is the body.
            c->chunked = 0;
            c->contentlength = -1;
            c->state = HS_BODY;
            dl->status.store(DS_RECEIVING);
            dl->replycode.store(200);
            return BodyStart(dl, c, nullptr, false);
        case HR_TOOLONG:
            Con_Printf("HTTP: response header longer than %d bytes\n", int(HTTP_MAX_HEADER_BYTES));
            return 0;
        case HR_COOKIE: {
            const char *value = c->buffer + h->cookiefrom;
            Cookie_Parse(c->server, c->cookiescope, value, value + h->cookielen);
            break;
        }
        case HR_MALFORMED:
            Con_Printf("HTTP: malformed status line\n");
            return 0;
        case HR_INTERIM:
            dl->replycode.store(h->code);
            Consume(c, h->length);
            break;
        case HR_BADLENGTH:
            dl->replycode.store(h->code);
            Con_Printf("HTTP: bad Content-Length\n");
            return 0;
        case HR_FINAL:
            dl->replycode.store(h->code);
            return FinalHeader(dl, c);
        }
    }
}

int HeaderStep(DlRecord *dl, HttpConnection *c)
{
    if (!Reserve(c, HTTP_GROW_BYTES))
        return 0;
    ssize_t n = recv(c->sock, c->buffer + c->bufferlen, c->buffersize - 15 - c->bufferlen, 0);
    if (n == 0)
        return 0; // closed before the header was complete
    if (n < 0)
        return WouldBlock(errno) ? Idle(c) : 0;
    c->bufferlen += static_cast<size_t>(n);
    c->buffer[c->bufferlen] = 0;
    Moved(c, Sys_NowMs(), static_cast<size_t>(n));
    return EvaluateHeader(dl, c);
}

int SendStep(HttpConnection *c)
{
    ssize_t n = send(c->sock, c->buffer, c->bufferlen, MSG_NOSIGNAL);
    if (n == 0)
        return 0;
    if (n < 0)
        return WouldBlock(errno) ? Idle(c) : 0;
    Consume(c, static_cast<size_t>(n));
    c->lastactivity = Sys_NowMs();
    if (!c->bufferlen)
        c->state = HS_HEADER;
    return 1;
}

// Completes a connect begun without blocking, or fails it after the connect
// limit.
int ConnectStep(HttpConnection *c, short revents)
{
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err) {
            LogConnectError(c, err);
            return 0;
        }
        c->connecting = 0;
        c->lastactivity = Sys_NowMs();
        HTTPRATE_Begin(&c->rate, c->lastactivity); // the window runs from the connect
        return 1;
    }
    if (Sys_NowMs() - c->connectstart >= ConnectLimit()) {
        LogConnectError(c, ETIMEDOUT);
        return 0;
    }
    return 1;
}

// A new connection: no socket, nothing held, no length known.
HttpConnection *NewConnection()
{
    auto *c = static_cast<HttpConnection *>(std::calloc(1, sizeof(HttpConnection)));
    if (!c)
        return nullptr;
    c->sock = -1;
    c->contentlength = -1;
    c->state = HS_SENDING;
    HTTPPARSE_Begin(&c->head);
    HTTPCHUNKED_Begin(&c->chunk, 0);
    c->lastactivity = Sys_NowMs();
    HTTPRATE_Begin(&c->rate, c->lastactivity);
    return c;
}

// Builds the request for path in the connection's buffer. False when memory
// cannot be had.
bool BuildRequest(DlRecord *dl, HttpConnection *c, const char *path)
{
    char cookie[8192];
    Cookie_Regurgitate(c->server, c->cookiescope, cookie, sizeof cookie);
    if (dl->postdata) {
        size_t postlen = dl->postlen > 0 ? static_cast<size_t>(dl->postlen) : 0;
        size_t size = std::strlen(path) + std::strlen(c->server) + std::strlen(cookie) +
                      std::strlen(dl->postmimetype) + postlen + 1024;
        c->buffer = static_cast<char *>(std::malloc(size));
        if (!c->buffer)
            return false;
        c->buffersize = size;
        Q_snprintfz(c->buffer, static_cast<int>(size),
                    "POST %s HTTP/1.1\r\nHost: %s\r\n%sContent-Length: %zu\r\nContent-Type: "
                    "%s\r\nConnection: close\r\nUser-Agent: Vyrmark\r\n\r\n",
                    path, c->server, cookie, postlen, dl->postmimetype);
        c->bufferlen = std::strlen(c->buffer);
        std::memcpy(c->buffer + c->bufferlen, dl->postdata, postlen);
        c->bufferlen += postlen;
    } else {
        c->buffer = static_cast<char *>(std::malloc(HTTP_GET_BUFFER));
        if (!c->buffer)
            return false;
        c->buffersize = HTTP_GET_BUFFER;
        Q_snprintfz(c->buffer, static_cast<int>(HTTP_GET_BUFFER),
                    "GET %s HTTP/1.1\r\nHost: %s\r\n%sConnection: close\r\nUser-Agent: "
                    "Vyrmark\r\n\r\n",
                    path, c->server, cookie);
        c->bufferlen = std::strlen(c->buffer);
    }
    return true;
}

} // namespace

size_t HTTP_SchemeLength(const char *address, bool *secure) noexcept
{
    size_t n = 0;
    if (!strncasecmp(address, "http://", 7))
        n = 7;
    else if (!strncasecmp(address, "https://", 8))
        n = 8;
    if (secure)
        *secure = n == 8;
    return n;
}

void HTTP_Cleanup(DlRecord *dl) noexcept
{
    HttpConnection *c = dl->conn;
    if (!c)
        return;
    dl->conn = nullptr;
    if (c->sock != -1)
        close(c->sock);
    std::free(c->buffer);
    std::free(c);
    dl->cleanup = nullptr;
    dl->status.store(DS_WAITING);
    dl->received.store(0);
    dl->totalsize.store(0);
}

void HTTPDL_Establish(DlRecord *dl) noexcept
{
    const char *address = dl->redir[0] ? dl->redir : dl->url;
    bool secure = false;
    address += HTTP_SchemeLength(address, &secure);

    HttpConnection *c = NewConnection();
    if (!c) {
        Con_Printf("HTTP: out of memory\n");
        dl->status.store(DS_FAILED);
        return;
    }
    c->cookiescope = 0;
    dl->conn = c;
    dl->status.store(DS_RESOLVING);
    dl->cleanup = HTTP_Cleanup;
    if (secure) {
        dl->status.store(DS_FAILED);
        return;
    }

    const char *slash = std::strchr(address, '/');
    size_t serverlen = slash ? static_cast<size_t>(slash - address) : std::strlen(address);
    const char *path = slash ? slash : "/";
    if (serverlen > HTTP_MAX_SERVER) {
        Con_Printf("HTTP: host name longer than %d characters\n", int(HTTP_MAX_SERVER));
        dl->status.store(DS_FAILED);
        return;
    }
    if (std::strlen(path) > HTTP_MAX_PATH) {
        Con_Printf("HTTP: path longer than %d characters\n", int(HTTP_MAX_PATH));
        dl->status.store(DS_FAILED);
        return;
    }
    std::memcpy(c->server, address, serverlen);
    c->server[serverlen] = 0;

    sockaddr_storage addr;
    int family = 0, addrlen = 0;
    if (!NET_StringToSockaddr2(c->server, 80, &addr, &family, &addrlen, 1)) {
        dl->status.store(DS_FAILED);
        return;
    }
    dl->status.store(DS_REQUESTING);

    c->sock = Sys_KeepFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (c->sock < 0) {
        c->sock = -1;
        dl->status.store(DS_FAILED);
        return;
    }
    if (connect(c->sock, reinterpret_cast<sockaddr *>(&addr), static_cast<socklen_t>(addrlen)) != 0) {
        if (errno != EINPROGRESS) {
            LogConnectError(c, errno);
            dl->status.store(DS_FAILED);
            return;
        }
        c->connecting = 1;
        c->connectstart = Sys_NowMs();
    }
    if (!BuildRequest(dl, c, path)) {
        Con_Printf("HTTP: out of memory\n");
        dl->status.store(DS_FAILED);
        return;
    }
    c->contentlength = -1;
    c->lastactivity = Sys_NowMs();
}

int HTTP_AttachSocket(DlRecord *dl, int sock, const char *server, const char *path) noexcept
{
    HttpConnection *c = NewConnection();
    if (!c || std::strlen(server) > HTTP_MAX_SERVER || std::strlen(path) > HTTP_MAX_PATH) {
        std::free(c);
        close(sock);
        return 0;
    }
    c->sock = sock;
    std::memcpy(c->server, server, std::strlen(server) + 1);
    dl->conn = c;
    dl->cleanup = HTTP_Cleanup;
    dl->poll = HTTPDL_Poll;
    dl->status.store(DS_REQUESTING);
    if (!BuildRequest(dl, c, path)) {
        HTTP_Cleanup(dl);
        return 0;
    }
    return 1;
}

int HTTP_DL_Work(DlRecord *dl) noexcept
{
    HttpConnection *c = dl->conn;
    pollfd p;
    p.fd = c->sock;
    p.events = c->connecting ? POLLOUT : c->state == HS_SENDING ? (POLLIN | POLLOUT) : POLLIN;
    p.revents = 0;
    poll(&p, 1, DL_OnWorker() ? HTTP_STEP_WAIT_MS : 0);

    if (c->connecting)
        return ConnectStep(c, p.revents);
    if (!RateHolds(c))
        return 0;
    switch (c->state) {
    case HS_SENDING:
        return SendStep(c);
    case HS_HEADER:
        return HeaderStep(dl, c);
    case HS_BODY:
        return BodyStep(dl, c, true);
    }
    return 0;
}

int HTTPDL_Poll(DlRecord *dl) noexcept
{
    if (dl->status.load() == DS_FAILED)
        return 0;
    if (!dl->conn) {
        HTTPDL_Establish(dl);
        if (dl->status.load() == DS_FAILED) {
            HTTP_Cleanup(dl);
            dl->status.store(DS_FAILED);
            return 0;
        }
    }
    if (HTTP_DL_Work(dl)) {
        if (dl->status.load() != DS_FAILED)
            return 1;
    } else if (dl->status.load() == DS_DONE) {
        return 0;
    }
    HTTP_Cleanup(dl);
    dl->status.store(DS_FAILED);
    return 0;
}
