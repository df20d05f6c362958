// The HTTP client's entry: the record's step, which hands each state of the
// connection to the module that does it (httpconnect, httprequest,
// httpresponse, httppolicy), the limits in force, and the few operations on
// the connection record those modules share.
#include "httpclient.h"

#include "cookies.h"
#include "httpconnect.h"
#include "httprequest.h"
#include "httpresponse.h"
#include "log.h"
#include "sys_clock.h"
#include "text.h"
#include "tlsconn.h"
#include "urlref.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <unistd.h>

std::atomic<int> http_connectlimit{HTTP_CONNECT_TIMEOUT_MS};
std::atomic<int> http_silencelimit{HTTP_SILENCE_TIMEOUT_MS};
std::atomic<int> http_retrywait{HTTP_RETRY_WAIT_MS};
std::atomic<int> http_ratewindow{HTTP_RATE_WINDOW_MS};
std::atomic<int> http_minrate{HTTP_MIN_RATE};
std::atomic<bool> http_originpublic{false};

namespace {

// 0 when the connection has received too little over the last window
// (logged), else 1.
int RateHolds(HttpConnection *c)
{
    uint64_t moved = 0;
    int64_t span = 0;
    const int minrate = http_minrate.load();
    if (!HTTPRATE_TooSlow(&c->rate, Sys_NowMs(), http_ratewindow.load(), minrate, &moved, &span))
        return 1;
    Con_Printf("HTTP: %s sent %llu bytes in the last %.1f seconds, less than %d bytes a second\n",
               c->server, static_cast<unsigned long long>(moved), static_cast<double>(span) / 1000,
               minrate);
    return 0;
}

} // namespace

const char *HTTP_CurrentAddress(const DlRecord *dl) noexcept
{
    return dl->redir[0] ? dl->redir : dl->url;
}

const VfsResume *HTTP_Resumable(const DlRecord *dl) noexcept
{
    return dl->file ? dl->file->resume : nullptr;
}

void HTTP_Consume(HttpConnection *c, size_t n) noexcept
{
    std::memmove(c->buffer, c->buffer + n, c->bufferlen - n);
    c->bufferlen -= n;
    c->buffer[c->bufferlen] = 0;
}

void HTTP_BeginExchange(HttpConnection *c) noexcept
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

void HTTP_Moved(HttpConnection *c, int64_t now, size_t n) noexcept
{
    c->lastactivity = now;
    HTTPRATE_Count(&c->rate, now, http_ratewindow.load(), n);
}

int HTTP_Idle(const HttpConnection *c) noexcept
{
    int limit = http_silencelimit.load();
    if (Sys_NowMs() - c->lastactivity < limit)
        return 1;
    Con_Printf("HTTP: %s sent nothing for %d seconds\n", c->server, (limit + 999) / 1000);
    return 0;
}

size_t HTTP_SchemeLength(const char *address, bool *secure) noexcept
{
    size_t n = 0;
    if (Q_PrefixNoCase(address, "http://"))
        n = 7; // the prefix's length
    else if (Q_PrefixNoCase(address, "https://"))
        n = 8;
    if (secure)
        *secure = n == 8;
    return n;
}

void HTTP_CloseConnection(DlRecord *dl) noexcept
{
    HttpConnection *c = dl->conn;
    if (!c)
        return;
    dl->conn = nullptr;
    HTTPCONNECT_Close(c);
    std::free(c->buffer);
    std::free(c);
    dl->cleanup = nullptr;
}

void HTTP_Cleanup(DlRecord *dl) noexcept
{
    if (!dl->conn)
        return;
    HTTP_CloseConnection(dl);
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
    const char *address = HTTP_CurrentAddress(dl);
    if (!HTTP_SchemeLength(address, nullptr)) {
        dl->status.store(DS_FAILED);
        return 0;
    }
    // A user name or password would go out in the request line and Host (and
    // be a cookie's key); the engine's URL is a build setting and needs none,
    // so a URL with them, even one a server redirects to, is refused.
    std::string_view authority = URL_Split(address).authority;
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return 1;
    size_t from = static_cast<size_t>(authority.data() - address);
    Con_Printf("HTTP: refusing %.*s%s: a user name or password in a URL is never sent\n",
               int(from), address, address + from + at + 1);
    dl->status.store(DS_FAILED);
    return 0;
}

void HTTPDL_Establish(DlRecord *dl) noexcept
{
    // Before anything else touches OpenSSL in this process (the engine's
    // digest does, after the download), so that it never cleans up at exit.
    TLS_Init();
    HttpConnection *c = HTTPCONNECT_New();
    if (!c) {
        Con_Printf("HTTP: out of memory\n");
        dl->status.store(DS_FAILED);
        return;
    }
    // Each scheme has cookies of its own (a redirect comes here anew).
    bool secure = false;
    HTTP_SchemeLength(HTTP_CurrentAddress(dl), &secure);
    c->cookiescope = secure ? COOKIE_SCOPE_HTTPS : COOKIE_SCOPE_HTTP;
    dl->conn = c;
    dl->cleanup = HTTP_Cleanup;
    HTTPCONNECT_Connect(dl, c);
}

int HTTP_AttachSocket(DlRecord *dl, int sock, const char *server, const char *path) noexcept
{
    HttpConnection *c = HTTPCONNECT_New();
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
    if (!HTTPREQUEST_Build(dl, c, path, "")) {
        HTTP_Cleanup(dl);
        return 0;
    }
    return 1;
}

int HTTP_DL_Work(DlRecord *dl) noexcept
{
    HttpConnection *c = dl->conn;
    if (c->state == HS_RETRYWAIT)
        return HTTPPOLICY_WaitStep(dl, c);
    if (c->connecting)
        return HTTPCONNECT_Step(dl, c); // waits on every address's socket itself
    // The transport the step uses: the tunnel's while it opens, else the top one.
    NetTransport *t = c->transport.ops ? &c->transport : &c->tunnel.link;
    bool replying = c->state == HS_OPENING && !c->transport.ops && c->tunnel.state == TS_REPLY;
    bool sending = c->state == HS_SENDING || (c->state == HS_OPENING && !replying);
    pollfd p;
    p.fd = c->sock;
    p.events = NT_WaitEvents(t, sending ? (POLLIN | POLLOUT) : POLLIN);
    p.revents = 0;
    // Bytes the transport holds already (TLS) are taken before waiting again.
    bool held = t->ops->Pending(t);
    poll(&p, 1, DL_OnWorker() && !held ? HTTP_STEP_WAIT_MS : 0);

    // Under the floor the try ends like a cut: a steady slow link gets there
    // over several.
    if (!RateHolds(c))
        return HTTPPOLICY_Lost(dl, c);
    switch (c->state) {
    case HS_SENDING:
        return HTTPREQUEST_SendStep(dl, c);
    case HS_HEADER:
        return HTTPRESPONSE_HeaderStep(dl, c);
    case HS_BODY:
        return HTTPRESPONSE_BodyStep(dl, c);
    case HS_OPENING:
        return HTTPCONNECT_OpenStep(dl, c);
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
