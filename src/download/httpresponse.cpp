// The HTTP response: the header received and evaluated (interim headers,
// cookies, redirects, a 206 or 416 to a request for the rest), then the
// body received, decoded and delivered into the sink, and its end checked.
#include "httpresponse.h"

#include "cookies.h"
#include "httppolicy.h"
#include "log.h"
#include "sys_clock.h"
#include "urlref.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Bytes a header receive leaves free behind what it reads. One is for the
// NUL that keeps the held bytes ended (Receive and HTTP_Consume write it);
// the other fourteen are spare, which costs nothing while Reserve keeps
// HTTP_GROW_BYTES free.
constexpr size_t HTTP_RECEIVE_TAIL = 15;

// True when bytes (held, or announced) fit within the record's size limit;
// else false, with reply code 413 and a log line.
bool WithinSizeLimit(DlRecord *dl, uint64_t bytes)
{
    if (bytes <= dl->sizelimit)
        return true;
    dl->replycode.store(413); // the code a server gives a body too large
    Con_Printf("HTTP: request exceeds size limit\n");
    return false;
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

// Bytes of the whole body the sink holds: those from before this transfer
// and those it brought.
uint64_t OnDisk(const HttpConnection *c)
{
    return c->resumefrom + c->totalreceived;
}

// The body is complete: a sink that keeps its bytes settles them first, and
// bytes that came in pieces and are not the right ones are fetched whole
// once more, at once. 0 with DS_DONE (or failed), 1 for that try.
int Finish(DlRecord *dl, HttpConnection *c)
{
    const VfsResume *r = HTTP_Resumable(dl);
    if (r && !r->Settle(dl->file, c->pieced ? 1 : 0)) {
        if (HTTPPOLICY_Mend(dl, c, CUT_UNSETTLED))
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
        if (HTTPPOLICY_Lost(dl, c))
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

// The download's name in a message: its own, else its address.
const char *NameOf(const DlRecord *dl)
{
    return dl->localname[0] ? dl->localname : HTTP_CurrentAddress(dl);
}

// Hands n decoded bytes at the front of the buffer to the sink, after the
// size limit check, and counts them for the rate floor: the body's bytes, not
// the framing around them, are what a transfer must move. False on failure
// (logged).
bool Deliver(DlRecord *dl, HttpConnection *c, size_t n)
{
    if (n)
        HTTP_Moved(c, Sys_NowMs(), n);
    c->totalreceived += n;
    if (!WithinSizeLimit(dl, OnDisk(c)))
        return false;
    if (n && c->sink->WriteBytes(c->sink, c->buffer, static_cast<int>(n)) != static_cast<int>(n)) {
        Con_Printf("Write error whilst downloading %s\nDisk full?\n", NameOf(dl));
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
            c->lastactivity = Sys_NowMs(); // the floor counts them once delivered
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
        char text[HTTP_ERROR_TEXT];
        if (err > 0) // else the transport logged it
            Con_Printf("HTTP: recv(%s): %s after %llu bytes\n", c->server,
                       strerror_r(err, text, sizeof text),
                       static_cast<unsigned long long>(OnDisk(c)));
        return HTTPPOLICY_Lost(dl, c);
    }
    if (r == 1 || closed)
        return EndCheck(dl, c, closed);
    return moved || HTTP_Idle(c) ? 1 : HTTPPOLICY_Lost(dl, c);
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
        Con_Printf("HTTP: no support for gzipped files \"%s\"\n", NameOf(dl));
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
    // A user name or password in the location stays out of the log; the
    // address is refused before any connection anyway.
    UrlParts parts = URL_Split(h->location);
    size_t at = parts.hasauthority ? parts.authority.rfind('@') : std::string_view::npos;
    if (at == std::string_view::npos) {
        Con_Printf("HTTP: %03d %s (%s)\n", h->code, h->reason, h->location);
    } else {
        size_t from = static_cast<size_t>(parts.authority.data() - h->location);
        Con_Printf("HTTP: %03d %s (%.*s%s)\n", h->code, h->reason, static_cast<int>(from),
                   h->location, h->location + from + at + 1);
    }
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
    const char *current = HTTP_CurrentAddress(dl);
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

// An answer that refuses the rest of the bytes held: they and their validator
// go, and the file is fetched whole at once, once per download (a second
// refusal ends it, keeping what is on disk). The step's result.
int Refetch(DlRecord *dl, HttpConnection *c)
{
    uint64_t held = c->resumefrom;
    if (!HTTPPOLICY_Mend(dl, c, CUT_NOTSTART)) {
        Con_Printf("HTTP: the %llu bytes held are not the start of the server's file, and no "
                   "whole fetch is left to try\n",
                   static_cast<unsigned long long>(held));
        return 0;
    }
    Con_Printf("HTTP: the %llu bytes held are not the start of the server's file: fetching it "
               "whole\n",
               static_cast<unsigned long long>(held));
    return 1;
}

// A 206 to the request for the rest: the body goes on when it is exactly
// the rest of the file whose start the sink holds (Content-Range from the
// byte asked to the end of a known total, the total the sink expects, a
// length that agrees); any other is not used, and the file is fetched whole
// instead (Refetch).
int GoOn(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    const VfsResume *r = HTTP_Resumable(dl);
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
        return Refetch(dl, c);
    }
    if (!WithinSizeLimit(dl, range.total))
        return 0;
    c->contentlength = static_cast<int64_t>(range.total - range.first);
    c->pieced = true;
    HTTP_Consume(c, h->length);
    dl->totalsize.store(static_cast<uint32_t>(range.total));
    return BodyStart(dl, c, h->contenttype[0] ? h->contenttype : nullptr, h->gzip);
}

// A 416 to the request for the rest: "bytes */TOTAL" with the bytes held as
// the total means the sink holds the whole body already; any other answer
// means its bytes are not the start of the server's file, which is then
// fetched whole (Refetch).
int PastTheEnd(DlRecord *dl, HttpConnection *c)
{
    const HttpHeader *h = &c->head;
    if (h->hasrange && h->range.unsatisfied && h->range.total == c->resumefrom) {
        c->pieced = true;
        dl->totalsize.store(static_cast<uint32_t>(c->resumefrom));
        dl->received.store(static_cast<uint32_t>(c->resumefrom));
        return Finish(dl, c);
    }
    // What a 416 says, before the refetch's own line.
    Con_Printf("HTTP: 416: the server's file has no byte %llu: the bytes held are longer than "
               "it\n",
               static_cast<unsigned long long>(c->resumefrom));
    return Refetch(dl, c);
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
        // A signed address may have expired while the try waited: the
        // first URL gives a fresh one.
        if ((h->code == 401 || h->code == 403 || h->code == 404 || h->code == 410) &&
            HTTPPOLICY_Expired(dl, c))
            return 1;
        Con_Printf("HTTP: %03d%.*s\n", h->code, int(h->restlen), c->buffer + h->restfrom);
        // Kept before a wait too: the tries may run out on the same answer.
        dl->cause.store(DL_CauseOfReply(h->code));
        if ((h->code == 503 || h->code == 429) && h->retryafter[0]) {
            int64_t seconds = HTTPPOLICY_RetryAfter(h->retryafter, time(nullptr));
            if (seconds >= 0)
                return HTTPPOLICY_Busy(dl, c, seconds);
        }
        return 0;
    }
    if (c->contentlength != -1 && !WithinSizeLimit(dl, uint64_t(c->contentlength)))
        return 0;
    if (const VfsResume *r = HTTP_Resumable(dl)) {
        if (c->resumefrom)
            Con_Printf("HTTP: %s sends the whole file again\n", c->server);
        uint64_t total = c->contentlength == -1 ? UINT64_MAX : uint64_t(c->contentlength);
        if (!r->Restart(dl->file, h->validator, total))
            return 0;
        c->resumefrom = 0;
        c->pieced = false;
    }
    HTTP_Consume(c, h->length);
    // All bits set: no announced size (dlrecord.h).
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
            HTTP_Moved(c, Sys_NowMs(), h->length);
            HTTP_Consume(c, h->length);
            break;
        case HR_BADLENGTH:
            dl->replycode.store(h->code);
            Con_Printf("HTTP: bad Content-Length\n");
            return 0;
        case HR_FINAL:
            dl->replycode.store(h->code);
            HTTP_Moved(c, Sys_NowMs(), h->length);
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
    // The floor counts a header once it is complete, and the body's bytes
    // once delivered: neither a trickled header nor chunk framing holds it up.
    c->lastactivity = Sys_NowMs();
    return 1;
}

} // namespace

int HTTPRESPONSE_HeaderStep(DlRecord *dl, HttpConnection *c) noexcept
{
    int r = Receive(c);
    if (r < 0)
        return HTTPPOLICY_Lost(dl, c); // closed before the header was complete
    return r ? EvaluateHeader(dl, c) : HTTP_Idle(c) ? 1 : HTTPPOLICY_Lost(dl, c);
}

int HTTPRESPONSE_BodyStep(DlRecord *dl, HttpConnection *c) noexcept
{
    return BodyStep(dl, c, true);
}
