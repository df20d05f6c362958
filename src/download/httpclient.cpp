// The HTTP client: connection set-up (direct, or through a proxy, with TLS
// for https), the request, and the response reader, which feeds the bytes
// its transport received to the header parser (httpparse) and the chunked
// decoder (httpchunked) and acts on what they find.
#include "httpclient.h"

#include "cookies.h"
#include "httprange.h"
#include "log.h"
#include "netaddr.h"
#include "netclass.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "text.h"
#include "tlsconn.h"
#include "tunnel.h"
#include "urlref.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> http_connectlimit{HTTP_CONNECT_TIMEOUT_MS};
std::atomic<int> http_silencelimit{HTTP_SILENCE_TIMEOUT_MS};
std::atomic<int> http_retrywait{HTTP_RETRY_WAIT_MS};
std::atomic<int> http_ratewindow{HTTP_RATE_WINDOW_MS};
std::atomic<int> http_minrate{HTTP_MIN_RATE};
std::atomic<bool> http_originpublic{false};

namespace {

int ConnectLimit() { return http_connectlimit.load(); }
int SilenceLimit() { return http_silencelimit.load(); }
int RetryWait() { return http_retrywait.load(); }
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

// Ports of a URL that names none.
constexpr int HTTP_PORT = 80;
constexpr int HTTPS_PORT = 443;

// Bytes a header receive leaves free behind what it reads. One is for the
// NUL that keeps the held bytes ended (Receive and Consume write it); the
// other fourteen are spare, which costs nothing while Reserve keeps
// HTTP_GROW_BYTES free.
constexpr size_t HTTP_RECEIVE_TAIL = 15;

// The address the download fetches now: the last redirect's, else its own.
const char *CurrentAddress(const DlRecord *dl)
{
    return dl->redir[0] ? dl->redir : dl->url;
}

// True when bytes (held, or announced) fit within the record's size limit;
// else false, with reply code 413 and a log line.
bool WithinSizeLimit(DlRecord *dl, uint64_t bytes)
{
    if (bytes <= dl->sizelimit)
        return true;
    dl->replycode.store(413);
    Con_Printf("HTTP: request exceeds size limit\n");
    return false;
}

// Ends the connection's transports, the top one first, and closes its
// socket, if it has them.
void CloseSocket(HttpConnection *c)
{
    for (NetTransport *t : {&c->transport, &c->tunnel.link, &c->tcp})
        if (t->ops)
            t->ops->Close(t);
    if (c->sock != -1) {
        close(c->sock);
        c->sock = -1;
    }
}

// Drops what an exchange on the connection held and learnt (its buffer,
// the header and body seen, the bytes asked for) so the next one starts as
// on a new connection; the socket, the transport, the proxy, the tries and
// the rate stay.
void BeginExchange(HttpConnection *c)
{
    std::free(c->buffer);
    c->buffer = nullptr;
    c->bufferlen = 0;
    c->buffersize = 0;
    c->totalreceived = 0;
    c->sink = nullptr;
    c->chunked = 0;
    c->state = HS_SENDING;
    c->contentlength = -1;
    HTTPPARSE_Begin(&c->head);
    HTTPCHUNKED_Begin(&c->chunk, 0);
    c->connecting = 0;
    c->resumefrom = 0;
    c->pieced = false;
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

// Names what the connection connects to: the server, or the proxy (as
// host:port only: its credentials never go into a log line).
void LogConnectError(const HttpConnection *c, int err)
{
    const char *what = c->proxy[0] ? "proxy " : "";
    const char *to = c->proxy[0] ? c->proxy : c->server;
    if (err == EACCES) {
        Con_Printf("HTTP: connect(%s%s): access denied. Check firewall.\n", what, to);
    } else if (err == ETIMEDOUT) {
        Con_Printf("HTTP: connect(%s%s): timed out.\n", what, to);
    } else {
        char text[128];
        Con_Printf("HTTP: connect(%s%s): %s\n", what, to, strerror_r(err, text, sizeof text));
    }
}

// The parts of an address a connection needs.
struct Target {
    bool secure;                  // the scheme is https
    std::string_view authority;   // the host part as the URL has it, ":port" included
    std::string_view host;        // the host alone, without brackets
    int port;                     // the URL's port, or the scheme's
    char path[HTTP_MAX_PATH + 1]; // all behind the host part ("/" when that is empty)
};

// Splits address (a URL whose scheme DL_Decide accepted) into t. False, with
// a log line, when its host part or path is too long or the host or port is
// unusable.
bool SplitTarget(const char *address, Target *t)
{
    UrlParts u = URL_Split(address);
    t->secure = Q_EqualNoCase(u.scheme, "https");
    t->authority = u.authority;
    if (u.authority.size() > HTTP_MAX_SERVER) {
        Con_Printf("HTTP: host name longer than %d characters\n", int(HTTP_MAX_SERVER));
        return false;
    }
    // The request names what follows the host part, as the URL has it.
    std::string_view rest(u.authority.data() + u.authority.size());
    if (rest.size() > HTTP_MAX_PATH) {
        Con_Printf("HTTP: path longer than %d characters\n", int(HTTP_MAX_PATH));
        return false;
    }
    if (!URL_HostPort(u.authority, t->secure ? HTTPS_PORT : HTTP_PORT, &t->host, &t->port)) {
        Con_Printf("HTTP: no usable host and port in \"%.*s\"\n", int(u.authority.size()),
                   u.authority.data());
        return false;
    }
    Q_snprintfz(t->path, sizeof t->path, "%s%.*s", rest.empty() || rest[0] != '/' ? "/" : "",
                int(rest.size()), rest.data());
    return true;
}

// Whether the download began at a public address: its first URL's host
// resolves to one, or does not resolve here at all (unknown counts as
// public, the stricter choice for the redirect rule).
bool OriginPublic(const DlRecord *dl)
{
    if (http_originpublic.load())
        return true;
    UrlParts u = URL_Split(dl->url);
    char server[HTTP_MAX_SERVER + 1];
    if (u.authority.size() > HTTP_MAX_SERVER)
        return true;
    std::memcpy(server, u.authority.data(), u.authority.size());
    server[u.authority.size()] = 0;
    sockaddr_storage addr;
    if (!NET_StringToSockaddr2(server, HTTP_PORT, &addr, nullptr, nullptr, 1))
        return true;
    return !NET_IsInternal(NET_ClassifyAddress(reinterpret_cast<sockaddr *>(&addr)));
}

// A redirect may not lead from a public address into this machine or its
// network: a hostile server must not make the plug-in send requests there.
// True (logged) when the current address is such a redirect target.
bool RedirectedInside(const DlRecord *dl, const HttpConnection *c, const sockaddr_storage &addr)
{
    const auto *a = reinterpret_cast<const sockaddr *>(&addr);
    if (dl->redirects == 0 || !NET_IsInternal(NET_ClassifyAddress(a)) || !OriginPublic(dl))
        return false;
    Con_Printf("HTTP: refusing the redirect to %s: an address of this machine or its network, "
               "from a download that began outside\n", c->server);
    return true;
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

// The resume table of the record's sink when it keeps its bytes across
// transfers, else null.
const VfsResume *Resumable(const DlRecord *dl)
{
    return dl->file ? dl->file->resume : nullptr;
}

// Bytes of the whole body the sink holds: those from before this transfer
// and those it brought.
uint64_t OnDisk(const HttpConnection *c)
{
    return c->resumefrom + c->totalreceived;
}

// Asks the policy (httppolicy.h) what mends cut. For another try: ends this
// connection (its transports and socket), sets the next try up to begin
// after the wait, and returns 1. Else returns 0 with nothing changed: the
// download ends.
int Mend(DlRecord *dl, HttpConnection *c, HttpCut cut)
{
    const VfsResume *r = Resumable(dl);
    HttpCutFacts facts{cut, r != nullptr, c->state == HS_BODY,
                       !c->chunked && c->contentlength != -1, c->retries};
    HttpDecision d = HTTPPOLICY_Decide(facts, RetryWait());
    if (d.verdict == HV_END)
        return 0;
    if (d.verdict == HV_GIVEUP) {
        if (d.logged)
            Con_Printf("HTTP: %s: giving up after %d more tries\n", c->server, d.tries);
        return 0;
    }
    c->retries++;
    CloseSocket(c);
    c->state = HS_RETRYWAIT;
    c->retryat = Sys_NowMs() + d.waitms;
    dl->status.store(DS_WAITING);
    if (d.logged)
        Con_Printf("HTTP: trying %s again in %d ms, from byte %llu\n", c->server, d.waitms,
                   static_cast<unsigned long long>(r->Held(dl->file)));
    return 1;
}

// The connection was lost: closed or reset early, a receive error, the
// silence limit, or (on a try after a cut) a refused connect.
int Lost(DlRecord *dl, HttpConnection *c)
{
    return Mend(dl, c, CUT_LOST);
}

// The body is complete: a sink that keeps its bytes settles them first, and
// bytes that came in pieces and are not the right ones are fetched whole
// once more, at once. 0 with DS_DONE (or failed), 1 for that try.
int Finish(DlRecord *dl, HttpConnection *c)
{
    const VfsResume *r = Resumable(dl);
    if (r && !r->Settle(dl->file, c->pieced ? 1 : 0)) {
        if (Mend(dl, c, CUT_UNSETTLED))
            return 1;
        dl->status.store(DS_FAILED);
        return 0;
    }
    dl->status.store(DS_DONE);
    return 0;
}

// The end of the body: the final step with the download's outcome, or a cut
// that another try may mend.
int EndCheck(DlRecord *dl, HttpConnection *c, bool closed)
{
    bool complete;
    if (c->chunked)
        complete = HTTPCHUNKED_Complete(&c->chunk, closed);
    else
        complete = c->contentlength == -1 || uint64_t(c->contentlength) == c->totalreceived;
    if (!complete) {
        if (c->chunked)
            Con_Printf("HTTP: connection closed after %llu bytes, before the chunked body's end\n",
                       static_cast<unsigned long long>(c->totalreceived));
        else
            Con_Printf("HTTP: connection closed after %llu of %llu bytes\n",
                       static_cast<unsigned long long>(OnDisk(c)),
                       static_cast<unsigned long long>(c->resumefrom + uint64_t(c->contentlength)));
        if (Lost(dl, c))
            return 1;
        dl->status.store(DS_FAILED);
        return 0;
    }
    int code = dl->replycode.load();
    if (code != 200 && code != 206) {
        dl->status.store(DS_FAILED);
        return 0;
    }
    return Finish(dl, c);
}

// Hands n decoded bytes at the front of the buffer to the sink, after the
// size limit check. False on failure (logged).
bool Deliver(DlRecord *dl, HttpConnection *c, size_t n)
{
    c->totalreceived += n;
    if (!WithinSizeLimit(dl, OnDisk(c)))
        return false;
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
        NetTransport *t = &c->transport;
        long n = t->ops->Read(t, c->buffer + c->bufferlen, c->buffersize - 1 - c->bufferlen);
        if (n > 0) {
            c->bufferlen += static_cast<size_t>(n);
            Moved(c, Sys_NowMs(), static_cast<size_t>(n));
            moved = true;
        } else if (n == 0) {
            closed = true;
        } else if (n == NT_FAILED) {
            err = t->logged ? -1 : errno;
        }
    }
    int r = c->chunked ? DeliverChunked(dl, c) : DeliverPlain(dl, c);
    if (r < 0)
        return 0;
    dl->received.store(static_cast<uint32_t>(OnDisk(c)));
    if (err) {
        char text[128];
        if (err > 0) // else the transport logged it
            Con_Printf("HTTP: recv(%s): %s after %llu bytes\n", c->server,
                       strerror_r(err, text, sizeof text),
                       static_cast<unsigned long long>(OnDisk(c)));
        return Lost(dl, c);
    }
    if (r == 1 || closed)
        return EndCheck(dl, c, closed);
    return moved || Idle(c) ? 1 : Lost(dl, c);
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

// A redirect with its location: resolves it against the current address
// into the new one (refusing a step down from https to http) and drops the
// connection, so the next step checks and establishes the new address.
// Returns the step's result.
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
    const char *current = CurrentAddress(dl);
    char next[sizeof dl->redir];
    if (URL_Resolve(current, h->location, next, sizeof next) < 0) {
        Con_Printf("HTTP: redirect location longer than %d characters\n", int(HTTP_MAX_LOCATION));
        return 0;
    }
    bool wassecure = false, secure = false;
    HTTP_SchemeLength(current, &wassecure);
    HTTP_SchemeLength(next, &secure);
    if (wassecure && !secure) {
        Con_Printf("HTTP: refusing the redirect from https to %s\n", next);
        return 0;
    }
    HTTP_Cleanup(dl);
    std::memcpy(dl->redir, next, std::strlen(next) + 1);
    dl->status.store(DS_WAITING);
    return 1;
}

// A 206 to the request for the rest: the body goes on when it is exactly
// the rest of the file whose start the sink holds (Content-Range from the
// byte asked to the end of a known total, the total the sink expects, a
// length that agrees); any other is not used and ends the download.
int GoOn(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    const VfsResume *r = Resumable(dl);
    const HttpContentRange &range = h->range;
    uint64_t expected = r->Total(dl->file);
    bool fits = h->hasrange && !range.unsatisfied && range.first == c->resumefrom &&
                range.total != HTTP_RANGE_UNKNOWN && range.last + 1 == range.total &&
                (expected == UINT64_MAX || expected == range.total) && !c->chunked &&
                (c->contentlength == -1 || uint64_t(c->contentlength) == range.total - range.first);
    if (!fits) {
        Con_Printf("HTTP: 206 for other bytes than the %llu-byte file's rest from byte %llu\n",
                   static_cast<unsigned long long>(expected == UINT64_MAX ? range.total : expected),
                   static_cast<unsigned long long>(c->resumefrom));
        return 0;
    }
    if (!WithinSizeLimit(dl, range.total))
        return 0;
    c->contentlength = static_cast<int64_t>(range.total - range.first);
    c->pieced = true;
    Consume(c, h->length);
    dl->totalsize.store(static_cast<uint32_t>(range.total));
    return BodyStart(dl, c, h->contenttype[0] ? h->contenttype : nullptr, h->gzip);
}

// A 416 to the request for the rest: "bytes */TOTAL" with the bytes held as
// the total means the sink holds the whole body already; any other answer
// means its bytes are not the start of the server's file, which is then
// fetched whole at once.
int PastTheEnd(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    const VfsResume *r = Resumable(dl);
    if (h->hasrange && h->range.unsatisfied && h->range.total == c->resumefrom) {
        c->pieced = true;
        dl->totalsize.store(static_cast<uint32_t>(c->resumefrom));
        dl->received.store(static_cast<uint32_t>(c->resumefrom));
        return Finish(dl, c);
    }
    Con_Printf("HTTP: the %llu bytes held are not the start of the server's file: fetching it "
               "whole\n",
               static_cast<unsigned long long>(c->resumefrom));
    if (!r->Restart(dl->file, "", UINT64_MAX))
        return 0;
    return Mend(dl, c, CUT_NOTSTART);
}

// A final header: follows a redirect, takes a 206 or 416 to the request for
// the rest, refuses any other code but 200 and an announced length over the
// limit, else drops the header from the buffer and begins the body (a sink
// that keeps its bytes starts over with it).
int FinalHeader(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    c->chunked = h->chunked;
    c->contentlength = h->contentlength; // -1 for chunked bodies
    // The download is a GET, so every redirect code leads to a GET of the
    // new address (a POST keeps its body on every one).
    if (h->code == 301 || h->code == 302 || h->code == 303 || h->code == 307 || h->code == 308)
        return Redirect(dl, h);
    if (h->code == 206 && c->resumefrom)
        return GoOn(dl, c);
    if (h->code == 416 && c->resumefrom)
        return PastTheEnd(dl, c);
    if (h->code != 200) {
        Con_Printf("HTTP: %03d%.*s\n", h->code, int(h->restlen), c->buffer + h->restfrom);
        return 0;
    }
    if (c->contentlength != -1 && !WithinSizeLimit(dl, uint64_t(c->contentlength)))
        return 0;
    if (const VfsResume *r = Resumable(dl)) {
        if (c->resumefrom)
            Con_Printf("HTTP: %s sends the whole file again\n", c->server);
        uint64_t total = c->contentlength == -1 ? UINT64_MAX : uint64_t(c->contentlength);
        if (!r->Restart(dl->file, h->validator, total))
            return 0;
        c->resumefrom = 0;
        c->pieced = false;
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

// Receives into the buffer behind the bytes held: 1 when bytes came, 0 when
// none came now, -1 at the peer's end or on a failure.
int Receive(HttpConnection *c)
{
    if (!Reserve(c, HTTP_GROW_BYTES))
        return -1;
    NetTransport *t = &c->transport;
    long n = t->ops->Read(t, c->buffer + c->bufferlen, c->buffersize - HTTP_RECEIVE_TAIL - c->bufferlen);
    if (n == NT_AGAIN)
        return 0;
    if (n <= 0)
        return -1;
    c->bufferlen += static_cast<size_t>(n);
    c->buffer[c->bufferlen] = 0;
    Moved(c, Sys_NowMs(), static_cast<size_t>(n));
    return 1;
}

int HeaderStep(DlRecord *dl, HttpConnection *c)
{
    int r = Receive(c);
    if (r < 0)
        return Lost(dl, c); // closed before the header was complete
    return r ? EvaluateHeader(dl, c) : Idle(c) ? 1 : Lost(dl, c);
}

// Sends held bytes (the request, or the CONNECT to the proxy); once all are
// sent the connection goes on to next.
int SendStep(DlRecord *dl, HttpConnection *c, HttpState next)
{
    long n = c->transport.ops->Write(&c->transport, c->buffer, c->bufferlen);
    if (n == NT_AGAIN)
        return Idle(c) ? 1 : Lost(dl, c);
    if (n < 0)
        return Lost(dl, c);
    Consume(c, static_cast<size_t>(n));
    c->lastactivity = Sys_NowMs();
    if (!c->bufferlen)
        c->state = next;
    return 1;
}

// 0 (logged, naming what and who) once the connect limit has passed since
// the connect began, which covers the proxy's reply and the TLS handshake
// too; else 1.
int WithinConnectLimit(const HttpConnection *c, const char *what, const char *who)
{
    int limit = ConnectLimit();
    if (Sys_NowMs() - c->connectstart < limit)
        return 1;
    Con_Printf("HTTP: %s with %s: no answer within %d seconds\n", what, who, (limit + 999) / 1000);
    return 0;
}

bool BuildRequest(DlRecord *dl, HttpConnection *c, const char *target, const char *extra);
bool Prepare(DlRecord *dl, HttpConnection *c, const Target &t, const ProxyChoice &proxy);

// One step of opening the proxy's tunnel; once it is open, TLS with the
// server begins inside it, and the request waits behind the handshake.
int TunnelOpenStep(DlRecord *dl, HttpConnection *c)
{
    size_t received = 0;
    TunnelStep r = TUNNEL_Open(&c->tunnel, &received);
    if (received)
        Moved(c, Sys_NowMs(), received);
    switch (r) {
    case TUNNEL_SENT:
        c->lastactivity = Sys_NowMs();
        return 1;
    case TUNNEL_SENDWAIT:
        return Idle(c) ? 1 : Lost(dl, c);
    case TUNNEL_SENDLOST:
        return Lost(dl, c);
    case TUNNEL_WAITING:
        return WithinConnectLimit(c, "proxy", c->proxy);
    case TUNNEL_FAILED:
        return 0;
    case TUNNEL_OPENED:
        break;
    }
    BeginExchange(c);
    Target t;
    if (!SplitTarget(CurrentAddress(dl), &t) || !TLS_AttachOver(&c->transport, &c->tunnel.link, c->peer))
        return 0;
    if (!BuildRequest(dl, c, t.path, "")) {
        Con_Printf("HTTP: out of memory\n");
        return 0;
    }
    c->state = HS_OPENING;
    return 1;
}

int HandshakeStep(HttpConnection *c)
{
    int r = TLS_Handshake(&c->transport);
    if (r < 0)
        return 0;
    if (r == 0)
        return WithinConnectLimit(c, "TLS", c->peer);
    c->lastactivity = Sys_NowMs();
    c->state = HS_SENDING;
    return 1;
}

// Completes a connect begun without blocking, or fails it after the connect
// limit.
int ConnectStep(DlRecord *dl, HttpConnection *c, short revents)
{
    if (revents & (POLLOUT | POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err) {
            LogConnectError(c, err);
            return Lost(dl, c);
        }
        c->connecting = 0;
        c->lastactivity = Sys_NowMs();
        HTTPRATE_Begin(&c->rate, c->lastactivity); // the window runs from the connect
        return 1;
    }
    if (Sys_NowMs() - c->connectstart >= ConnectLimit()) {
        LogConnectError(c, ETIMEDOUT);
        return Lost(dl, c);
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
    BeginExchange(c);
    c->lastactivity = Sys_NowMs();
    HTTPRATE_Begin(&c->rate, c->lastactivity);
    return c;
}

// Builds the request for target (a path, or through a proxy the whole URL)
// in the connection's buffer, with the header lines in extra (each ending in
// CR LF) behind Host. False when memory cannot be had.
bool BuildRequest(DlRecord *dl, HttpConnection *c, const char *target, const char *extra)
{
    char cookie[8192];
    Cookie_Regurgitate(c->server, c->cookiescope, cookie, sizeof cookie);
    if (dl->postdata) {
        size_t postlen = dl->postlen > 0 ? static_cast<size_t>(dl->postlen) : 0;
        size_t size = std::strlen(target) + std::strlen(c->server) + std::strlen(extra) +
                      std::strlen(cookie) + std::strlen(dl->postmimetype) + postlen + 1024;
        c->buffer = static_cast<char *>(std::malloc(size));
        if (!c->buffer)
            return false;
        c->buffersize = size;
        Q_snprintfz(c->buffer, static_cast<int>(size),
                    "POST %s HTTP/1.1\r\nHost: %s\r\n%s%sContent-Length: %zu\r\nContent-Type: "
                    "%s\r\nConnection: close\r\nUser-Agent: Vyrmark\r\n\r\n",
                    target, c->server, extra, cookie, postlen, dl->postmimetype);
        c->bufferlen = std::strlen(c->buffer);
        std::memcpy(c->buffer + c->bufferlen, dl->postdata, postlen);
        c->bufferlen += postlen;
    } else {
        c->buffer = static_cast<char *>(std::malloc(HTTP_GET_BUFFER));
        if (!c->buffer)
            return false;
        c->buffersize = HTTP_GET_BUFFER;
        // A sink that holds the start of the body already asks for the rest.
        char range[HTTP_MAX_VALIDATOR + 64] = "";
        c->resumefrom = 0;
        if (const VfsResume *r = Resumable(dl)) {
            uint64_t held = r->Held(dl->file);
            if (HTTPRANGE_RequestLines(held, r->Validator(dl->file), range, sizeof range))
                c->resumefrom = held;
        }
        Q_snprintfz(c->buffer, static_cast<int>(HTTP_GET_BUFFER),
                    "GET %s HTTP/1.1\r\nHost: %s\r\n%s%s%sConnection: close\r\nUser-Agent: "
                    "Vyrmark\r\n\r\n",
                    target, c->server, extra, cookie, range);
        c->bufferlen = std::strlen(c->buffer);
    }
    return true;
}

// Sets the connection's stream up and builds its first bytes: the CONNECT
// for https through a proxy (TLS follows once the tunnel is open); else TLS
// for https, and the request (for http through a proxy: with the whole URL
// and the proxy's credentials). False, logged, on failure.
bool Prepare(DlRecord *dl, HttpConnection *c, const Target &t, const ProxyChoice &proxy)
{
    if (t.secure && c->proxy[0]) {
        NT_AttachPlain(&c->tcp, c->sock);
        char hostport[sizeof c->peer + 8];
        Q_snprintfz(hostport, sizeof hostport, std::strchr(c->peer, ':') ? "[%s]:%d" : "%s:%d",
                    c->peer, t.port);
        if (!TUNNEL_Attach(&c->tunnel, &c->tcp, proxy, hostport, c->proxy, c->server))
            return false;
        c->state = HS_OPENING;
        return true;
    }
    char absolute[HTTP_MAX_SERVER + HTTP_MAX_PATH + 16];
    char extra[PROXY_AUTH_SIZE + 32] = "";
    const char *target = t.path;
    if (t.secure) {
        if (!TLS_Attach(&c->transport, c->sock, c->peer))
            return false;
        c->state = HS_OPENING;
    } else {
        NT_AttachPlain(&c->transport, c->sock);
        if (c->proxy[0]) {
            Q_snprintfz(absolute, sizeof absolute, "http://%s%s", c->server, t.path);
            target = absolute;
            if (proxy.authorization[0])
                Q_snprintfz(extra, sizeof extra, "Proxy-Authorization: %s\r\n", proxy.authorization);
        }
    }
    if (!BuildRequest(dl, c, target, extra)) {
        Con_Printf("HTTP: out of memory\n");
        return false;
    }
    return true;
}

// Splits the current address, chooses the proxy, resolves and starts a
// connect without blocking, and builds the first bytes, on the connection c
// (fresh, or reset for a try after a cut). The outcome is in status, as
// HTTPDL_Establish says.
void Connect(DlRecord *dl, HttpConnection *c)
{
    dl->status.store(DS_RESOLVING);

    Target t;
    if (!SplitTarget(CurrentAddress(dl), &t)) {
        dl->status.store(DS_FAILED);
        return;
    }
    std::memcpy(c->server, t.authority.data(), t.authority.size());
    c->server[t.authority.size()] = 0;
    std::memcpy(c->peer, t.host.data(), t.host.size());
    c->peer[t.host.size()] = 0;

    ProxyChoice proxy;
    switch (PROXY_Choose(PROXY_ReadEnv(), t.secure, t.host, &proxy)) {
    case PROXY_DIRECT:
        break;
    case PROXY_THROUGH:
        std::memcpy(c->proxy, proxy.server, sizeof c->proxy);
        break;
    case PROXY_BAD:
        Con_Printf("HTTP: the proxy set in %s cannot be used\n",
                   t.secure ? "https_proxy or HTTPS_PROXY" : "http_proxy");
        dl->status.store(DS_FAILED);
        return;
    }

    // The server's address, looked up here unless a proxy connects to it:
    // through a proxy only an address written in the URL is checked against
    // the redirect rule (the proxy looks names up, perhaps in a network
    // whose names this machine does not know).
    sockaddr_storage addr;
    int family = 0, addrlen = 0;
    if (c->proxy[0]) {
        if (NET_IsAddressLiteral(c->peer) &&
            NET_StringToSockaddr2(c->server, t.port, &addr, &family, &addrlen, 1) &&
            RedirectedInside(dl, c, addr)) {
            dl->status.store(DS_FAILED);
            return;
        }
        if (!NET_StringToSockaddr2(c->proxy, PROXY_DEFAULT_PORT, &addr, &family, &addrlen, 1)) {
            Con_Printf("HTTP: cannot find the address of proxy %s\n", c->proxy);
            dl->status.store(DS_FAILED);
            return;
        }
    } else if (!NET_StringToSockaddr2(c->server, t.port, &addr, &family, &addrlen, 1) ||
               RedirectedInside(dl, c, addr)) {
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
    c->connectstart = Sys_NowMs();
    if (connect(c->sock, reinterpret_cast<sockaddr *>(&addr), static_cast<socklen_t>(addrlen)) != 0) {
        if (errno != EINPROGRESS) {
            LogConnectError(c, errno);
            dl->status.store(DS_FAILED);
            return;
        }
        c->connecting = 1;
    }
    if (!Prepare(dl, c, t, proxy)) {
        dl->status.store(DS_FAILED);
        return;
    }
    c->contentlength = -1;
    c->lastactivity = Sys_NowMs();
}

// The wait before a try after a cut (steps of at most HTTP_STEP_WAIT_MS, so
// DL_Close ends it within one), then the try: the connection starts afresh
// at the same address and asks for what the sink does not hold yet.
int RetryStep(DlRecord *dl, HttpConnection *c)
{
    int left = Sys_MsUntil(c->retryat);
    if (left > 0) {
        if (DL_OnWorker())
            poll(nullptr, 0, std::min(left, HTTP_STEP_WAIT_MS));
        return 1;
    }
    BeginExchange(c);
    c->proxy[0] = 0; // Connect chooses it again
    Connect(dl, c);
    if (dl->status.load() != DS_FAILED)
        return 1;
    return Lost(dl, c);
}

} // namespace

size_t HTTP_SchemeLength(const char *address, bool *secure) noexcept
{
    size_t n = 0;
    if (Q_PrefixNoCase(address, "http://"))
        n = 7;
    else if (Q_PrefixNoCase(address, "https://"))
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
    CloseSocket(c);
    std::free(c->buffer);
    std::free(c);
    dl->cleanup = nullptr;
    dl->status.store(DS_WAITING);
    dl->received.store(0);
    dl->totalsize.store(0);
}

DlRecord *DL_Create(const char *url) noexcept
{
    if (!url || !HTTP_SchemeLength(url, nullptr))
        return nullptr;
    return DL_CreateStepped(url, HTTPDL_Poll, nullptr);
}

int DL_Decide(DlRecord *dl) noexcept
{
    if (HTTP_SchemeLength(CurrentAddress(dl), nullptr))
        return 1;
    dl->status.store(DS_FAILED);
    return 0;
}

void HTTPDL_Establish(DlRecord *dl) noexcept
{
    // Before anything else touches OpenSSL in this process (the engine's
    // digest does, after the download), so that it never cleans up at exit.
    TLS_Init();
    HttpConnection *c = NewConnection();
    if (!c) {
        Con_Printf("HTTP: out of memory\n");
        dl->status.store(DS_FAILED);
        return;
    }
    c->cookiescope = 0;
    dl->conn = c;
    dl->cleanup = HTTP_Cleanup;
    Connect(dl, c);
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
    NT_AttachPlain(&c->transport, sock);
    std::memcpy(c->server, server, std::strlen(server) + 1);
    dl->conn = c;
    dl->cleanup = HTTP_Cleanup;
    dl->status.store(DS_REQUESTING);
    if (!BuildRequest(dl, c, path, "")) {
        HTTP_Cleanup(dl);
        return 0;
    }
    return 1;
}

int HTTP_DL_Work(DlRecord *dl) noexcept
{
    HttpConnection *c = dl->conn;
    if (c->state == HS_RETRYWAIT)
        return RetryStep(dl, c);
    // The transport the step uses: the tunnel's while it opens, else the top one.
    NetTransport *t = c->transport.ops ? &c->transport : &c->tunnel.link;
    bool replying = c->state == HS_OPENING && !c->transport.ops && c->tunnel.state == TS_REPLY;
    bool sending = c->state == HS_SENDING || (c->state == HS_OPENING && !replying);
    pollfd p;
    p.fd = c->sock;
    p.events = c->connecting ? POLLOUT : NT_WaitEvents(t, sending ? (POLLIN | POLLOUT) : POLLIN);
    p.revents = 0;
    // Bytes the transport holds already (TLS) are taken before waiting again.
    bool held = !c->connecting && t->ops->Pending(t);
    poll(&p, 1, DL_OnWorker() && !held ? HTTP_STEP_WAIT_MS : 0);

    if (c->connecting)
        return ConnectStep(dl, c, p.revents);
    if (!RateHolds(c))
        return 0;
    switch (c->state) {
    case HS_SENDING:
        return SendStep(dl, c, HS_HEADER);
    case HS_HEADER:
        return HeaderStep(dl, c);
    case HS_BODY:
        return BodyStep(dl, c, true);
    case HS_OPENING:
        return c->transport.ops ? HandshakeStep(c) : TunnelOpenStep(dl, c);
    case HS_RETRYWAIT:
        break;
    }
    return 0;
}

int HTTPDL_Poll(DlRecord *dl) noexcept
{
    if (dl->status.load() == DS_FAILED)
        return 0;
    if (!dl->conn) {
        if (!DL_Decide(dl))
            return 0;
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
