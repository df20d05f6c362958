// The HTTP client: connection set-up, the request, and the response reader.
#include "httpclient.h"

#include "cookies.h"
#include "log.h"
#include "netaddr.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "text.h"
#include "vfspipe.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> http_connectlimit{HTTP_CONNECT_TIMEOUT_MS};
std::atomic<int> http_silencelimit{HTTP_SILENCE_TIMEOUT_MS};

namespace {

// Texts taken from one header: one word each, at most 255 characters (the
// location may take 1023).
constexpr int HTTP_WORD = 256;

int ConnectLimit() { return http_connectlimit.load(); }
int SilenceLimit() { return http_silencelimit.load(); }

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

int HexValue(unsigned char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The first word of [p, end) (leading bytes 1 to 32 skipped, then bytes 33
// to 127) into out (size bytes). False when the word does not fit.
bool LineWord(const char *p, const char *end, char *out, size_t size)
{
    while (p < end && static_cast<unsigned char>(*p) >= 1 && static_cast<unsigned char>(*p) <= 32)
        p++;
    size_t n = 0;
    while (p < end && static_cast<unsigned char>(*p) > 32 && static_cast<unsigned char>(*p) <= 127) {
        if (n + 1 >= size) {
            out[n] = 0;
            return false;
        }
        out[n++] = *p++;
    }
    out[n] = 0;
    return true;
}

bool HasPrefix(std::string_view line, std::string_view prefix)
{
    return line.size() >= prefix.size() &&
           !strncasecmp(line.data(), prefix.data(), prefix.size());
}

// Parses a Content-Length value: optional spaces, decimal digits, optional
// spaces. -1 for anything else or a number past 2^62.
int64_t ParseLength(std::string_view v)
{
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        i++;
    size_t digits = i;
    int64_t n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
        if (n > (int64_t(1) << 62) / 10)
            return -1;
        n = n * 10 + (v[i] - '0');
    }
    if (i == digits)
        return -1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
        i++;
    return i == v.size() ? n : -1;
}

// The status line [line, end) without its line end: "HTTP/", a version, a
// space, three digits, then a space or the end. Stores the code word and
// where the rest behind it begins; false when the line is anything else.
bool ParseStatusLine(std::string_view line, char (&code)[4], size_t *rest)
{
    if (!HasPrefix(line, "HTTP/"))
        return false;
    size_t i = 5;
    size_t version = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.'))
        i++;
    if (i == version || i >= line.size() || line[i] != ' ')
        return false;
    i++;
    if (line.size() - i < 3)
        return false;
    for (int k = 0; k < 3; k++) {
        if (line[i + k] < '0' || line[i + k] > '9')
            return false;
        code[k] = line[i + k];
    }
    code[3] = 0;
    i += 3;
    if (i < line.size() && line[i] != ' ')
        return false;
    *rest = i;
    return true;
}

// The line [begin, nl) without a CR before nl.
std::string_view LineOf(const char *begin, const char *nl)
{
    size_t n = static_cast<size_t>(nl - begin);
    if (n && begin[n - 1] == '\r')
        n--;
    return std::string_view(begin, n);
}

int EndCheck(DlRecord *dl, HttpConnection *c, bool closed)
{
    bool complete;
    if (c->chunked) {
        complete = c->chunkstate == CH_END ||
                   (closed && (c->chunkstate == CH_TRAILER || c->chunkstate == CH_TRAILERLINE ||
                               c->chunkstate == CH_TRAILERLF));
    } else {
        complete = c->contentlength == -1 || uint64_t(c->contentlength) == c->totalreceived;
    }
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

int ChunkFail(const char *why)
{
    Con_Printf("HTTP: bad chunked body: %s\n", why);
    return -1;
}

// Decodes the held bytes in one pass: data bytes move towards the front
// (write position wr, read position rd), framing is dropped, the decoder's
// state carries over to the next receive. Then delivers the decoded bytes.
// -1 on failure, 1 when the final empty line came, else 0.
int DeliverChunked(DlRecord *dl, HttpConnection *c)
{
    char *b = c->buffer;
    size_t rd = c->chunkdecoded, wr = c->chunkdecoded, len = c->bufferlen;
    while (rd < len) {
        switch (c->chunkstate) {
        case CH_SIZESTART: {
            int v = HexValue(static_cast<unsigned char>(b[rd]));
            if (v < 0)
                return ChunkFail("size line without a size");
            c->chunkremaining = static_cast<uint32_t>(v);
            c->chunkline = 1;
            c->chunkstate = CH_SIZE;
            rd++;
            break;
        }
        case CH_SIZE: {
            unsigned char ch = static_cast<unsigned char>(b[rd++]);
            int v = HexValue(ch);
            if (v >= 0) {
                if (c->chunkremaining > 0x0FFFFFFFu)
                    return ChunkFail("chunk size past 32 bits");
                c->chunkremaining = c->chunkremaining * 16 + static_cast<uint32_t>(v);
                if (++c->chunkline > HTTP_MAX_CHUNK_LINE)
                    return ChunkFail("size line too long");
            } else if (ch == '\n') {
                c->chunkstate = c->chunkremaining ? CH_DATA : CH_TRAILER;
            } else {
                c->chunkline++;
                c->chunkstate = CH_SIZEEXT;
            }
            break;
        }
        case CH_SIZEEXT: {
            auto *nl = static_cast<char *>(std::memchr(b + rd, '\n', len - rd));
            size_t take = nl ? static_cast<size_t>(nl - (b + rd)) + 1 : len - rd;
            if (take > HTTP_MAX_CHUNK_LINE || c->chunkline + take > HTTP_MAX_CHUNK_LINE)
                return ChunkFail("size line too long");
            c->chunkline += static_cast<uint32_t>(take);
            rd += take;
            if (nl)
                c->chunkstate = c->chunkremaining ? CH_DATA : CH_TRAILER;
            break;
        }
        case CH_DATA: {
            size_t n = len - rd;
            if (n > c->chunkremaining)
                n = c->chunkremaining;
            if (wr != rd)
                std::memmove(b + wr, b + rd, n);
            wr += n;
            rd += n;
            c->chunkremaining -= static_cast<uint32_t>(n);
            if (!c->chunkremaining)
                c->chunkstate = CH_DATACR;
            break;
        }
        case CH_DATACR:
        case CH_DATALF: {
            char ch = b[rd++];
            if (ch == '\n')
                c->chunkstate = CH_SIZESTART;
            else if (ch == '\r' && c->chunkstate == CH_DATACR)
                c->chunkstate = CH_DATALF;
            else
                return ChunkFail("chunk data not followed by its line end");
            break;
        }
        case CH_TRAILER:
        case CH_TRAILERLF: {
            char ch = b[rd];
            if (ch == '\n') {
                c->chunkstate = CH_END;
                rd++;
            } else if (ch == '\r' && c->chunkstate == CH_TRAILER) {
                c->chunkstate = CH_TRAILERLF;
                rd++;
            } else {
                c->chunkstate = CH_TRAILERLINE;
            }
            if (++c->headerbytes > HTTP_MAX_HEADER_BYTES)
                return ChunkFail("trailer too long");
            break;
        }
        case CH_TRAILERLINE: {
            auto *nl = static_cast<char *>(std::memchr(b + rd, '\n', len - rd));
            size_t take = nl ? static_cast<size_t>(nl - (b + rd)) + 1 : len - rd;
            c->headerbytes += take;
            if (c->headerbytes > HTTP_MAX_HEADER_BYTES)
                return ChunkFail("trailer too long");
            rd += take;
            if (nl)
                c->chunkstate = CH_TRAILER;
            break;
        }
        case CH_END:
            rd = len; // nothing after the final empty line is body
            break;
        }
    }
    c->bufferlen = wr;
    if (!Deliver(dl, c, wr))
        return -1;
    c->bufferlen = 0;
    c->chunkdecoded = 0;
    return c->chunkstate == CH_END;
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
            c->lastactivity = Sys_NowMs();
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

int BodyStart(DlRecord *dl, HttpConnection *c, const char *contenttype)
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
    if (c->gzip) {
        Con_Printf("HTTP: no support for gzipped files \"%s\"\n", dl->localname);
        dl->status.store(DS_FAILED);
        return 0;
    }
    c->sink = dl->file;
    if (!c->chunked && c->contentlength > 0)
        VFSPIPE_Expect(c->sink, uint64_t(c->contentlength));
    c->state = HS_BODY;
    dl->status.store(DS_RECEIVING);
    return BodyStep(dl, c, false);
}

// A 301, 302 or 303 with its location: makes the new address and hands the
// record back to DL_Decide. Returns the step's result.
int Redirect(DlRecord *dl, const char *code, std::string_view rest,
             const char *location, bool locationfits)
{
    char reason[HTTP_WORD];
    LineWord(rest.data(), rest.data() + rest.size(), reason, sizeof reason);
    Con_Printf("HTTP: %s %s (%s)\n", code, reason, location);
    if (!location[0]) {
        Con_Printf("Server redirected to null location\n");
        return 0;
    }
    if (!locationfits) {
        Con_Printf("HTTP: redirect location longer than %d characters\n", int(HTTP_MAX_LOCATION));
        return 0;
    }
    if (++dl->redirects > HTTP_MAX_REDIRECTS) {
        Con_Printf("HTTP: more than %d redirects\n", HTTP_MAX_REDIRECTS);
        return 0;
    }
    char next[sizeof dl->redir];
    size_t loclen = std::strlen(location);
    if (location[0] == '/') {
        // Same scheme and host, new path.
        const char *current = dl->redir[0] ? dl->redir : dl->url;
        const char *host = current;
        if (!strncasecmp(current, "http://", 7))
            host += 7;
        else if (!strncasecmp(current, "https://", 8))
            host += 8;
        const char *slash = std::strchr(host, '/');
        size_t keep = slash ? static_cast<size_t>(slash - current) : std::strlen(current);
        if (keep + loclen > sizeof next - 1) {
            Con_Printf("HTTP: redirect location longer than %d characters\n", int(HTTP_MAX_LOCATION));
            return 0;
        }
        std::memcpy(next, current, keep);
        std::memcpy(next + keep, location, loclen + 1);
    } else {
        std::memcpy(next, location, loclen + 1);
    }
    HTTP_Cleanup(dl);
    std::memcpy(dl->redir, next, std::strlen(next) + 1);
    dl->status.store(DS_WAITING);
    dl->poll = DL_Decide;
    return 1;
}

// Header end: the first LF followed by LF or CR LF. Searches only the bytes
// not searched before (and the two before them, which an end can straddle).
// Returns the header's length, or 0 when the end has not come.
size_t FindHeaderEnd(HttpConnection *c)
{
    size_t i = c->headerscan >= 2 ? c->headerscan - 2 : 0;
    const char *b = c->buffer;
    while (i < c->bufferlen) {
        auto *nl = static_cast<const char *>(std::memchr(b + i, '\n', c->bufferlen - i));
        if (!nl)
            break;
        size_t at = static_cast<size_t>(nl - b);
        if (at + 1 < c->bufferlen && b[at + 1] == '\n')
            return at + 2;
        if (at + 2 < c->bufferlen && b[at + 1] == '\r' && b[at + 2] == '\n')
            return at + 3;
        if (at + 2 >= c->bufferlen)
            break; // the end may yet come with the next bytes
        i = at + 1;
    }
    c->headerscan = c->bufferlen;
    return 0;
}

// Evaluates the held bytes as far as they go: a raw reply, a complete header
// (and any that follow a 100), or nothing yet.
int EvaluateHeader(DlRecord *dl, HttpConnection *c)
{
    for (;;) {
        size_t check = c->bufferlen < 5 ? c->bufferlen : 5;
        if (strncasecmp(c->buffer, "HTTP/", check)) {
            // Not an HTTP response: the whole reply is the body.
            c->chunked = 0;
            c->gzip = 0;
            c->contentlength = -1;
            c->state = HS_BODY;
            dl->status.store(DS_RECEIVING);
            dl->replycode.store(200);
            return BodyStart(dl, c, nullptr);
        }
        if (c->bufferlen < 5)
            return 1; // could still begin "HTTP/"
        size_t headerlen = FindHeaderEnd(c);
        size_t have = headerlen ? headerlen : c->bufferlen;
        if (c->headerbytes + have > HTTP_MAX_HEADER_BYTES) {
            Con_Printf("HTTP: response header longer than %d bytes\n", int(HTTP_MAX_HEADER_BYTES));
            return 0;
        }
        if (!headerlen)
            return 1;
        c->headerbytes += headerlen;
        c->headerscan = 0;

        c->chunked = 0;
        c->gzip = 0;
        c->contentlength = -1;
        bool lengthbad = false;
        char contenttype[HTTP_WORD] = "";
        char location[HTTP_MAX_LOCATION + 1] = "";
        bool locationfits = true;
        const char *b = c->buffer;
        const char *end = b + headerlen;
        std::string_view statusline;
        for (const char *p = b; p < end;) {
            auto *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            std::string_view line = LineOf(p, nl);
            if (p == b)
                statusline = line;
            p = nl + 1;
            while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
                line.remove_prefix(1);
            auto after = [&](std::string_view prefix) { return line.substr(prefix.size()); };
            if (HasPrefix(line, "Content-Length: ")) {
                int64_t n = ParseLength(after("Content-Length: "));
                if (n < 0 || (c->contentlength != -1 && c->contentlength != n))
                    lengthbad = true;
                c->contentlength = n;
            } else if (HasPrefix(line, "Content-Type:")) {
                std::string_view v = after("Content-Type:");
                LineWord(v.data(), v.data() + v.size(), contenttype, sizeof contenttype);
            } else if (HasPrefix(line, "Location: ")) {
                std::string_view v = after("Location: ");
                locationfits = LineWord(v.data(), v.data() + v.size(), location, sizeof location);
            } else if (HasPrefix(line, "Content-Encoding: ")) {
                if (after("Content-Encoding: ").find("gzip") != std::string_view::npos)
                    c->gzip = 1;
            } else if (HasPrefix(line, "Transfer-Encoding: ")) {
                if (after("Transfer-Encoding: ").find("chunked") != std::string_view::npos)
                    c->chunked = 1;
            } else if (HasPrefix(line, "Set-Cookie: ")) {
                std::string_view v = after("Set-Cookie: ");
                Cookie_Parse(c->server, c->cookiescope, v.data(), v.data() + v.size());
            }
        }

        char code[4];
        size_t restat = 0;
        if (!ParseStatusLine(statusline, code, &restat)) {
            Con_Printf("HTTP: malformed status line\n");
            return 0;
        }
        std::string_view rest = statusline.substr(restat);
        dl->replycode.store(std::atoi(code));
        if (!std::strcmp(code, "100")) {
            Consume(c, headerlen);
            continue; // the next header may be held already
        }
        if (c->chunked) {
            c->contentlength = -1; // chunked coding decides the length
        } else if (lengthbad) {
            Con_Printf("HTTP: bad Content-Length\n");
            return 0;
        }
        if (!std::strcmp(code, "301") || !std::strcmp(code, "302") || !std::strcmp(code, "303"))
            return Redirect(dl, code, rest, location, locationfits);
        if (std::strcmp(code, "200")) {
            Con_Printf("HTTP: %s%.*s\n", code, int(rest.size()), rest.data());
            return 0;
        }
        if (c->contentlength != -1 && uint64_t(c->contentlength) > dl->sizelimit) {
            dl->replycode.store(413);
            Con_Printf("HTTP: request exceeds size limit\n");
            return 0;
        }
        Consume(c, headerlen);
        dl->totalsize.store(c->contentlength == -1 ? 0xFFFFFFFFu
                                                   : static_cast<uint32_t>(c->contentlength));
        return BodyStart(dl, c, contenttype[0] ? contenttype : nullptr);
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
    c->lastactivity = Sys_NowMs();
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
    c->chunkstate = CH_SIZESTART;
    c->lastactivity = Sys_NowMs();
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
    if (!strncasecmp(address, "https://", 8)) {
        secure = true;
        address += 8;
    } else if (!strncasecmp(address, "http://", 7)) {
        address += 7;
    }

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
