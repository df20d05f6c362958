// The HTTP connection and its transport stack: the address split and
// checked, the proxy chosen, the connect begun and completed, and the
// transports under the request opened (plain TCP; TLS; TLS over a proxy's
// tunnel over TCP).
#include "httpconnect.h"

#include "httppolicy.h"
#include "httprequest.h"
#include "log.h"
#include "netaddr.h"
#include "netclass.h"
#include "sys_clock.h"
#include "text.h"
#include "tlsconn.h"
#include "tunnel.h"
#include "urlref.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ports of a URL that names none: the schemes' own.
constexpr int HTTP_PORT = 80;
constexpr int HTTPS_PORT = 443;
// What a CONNECT's target adds to the host: the brackets of an IPv6
// address, the colon and a port of five digits.
constexpr size_t HTTP_HOSTPORT_EXTRA = 8;
// What the absolute-form target through a proxy adds to the host part and
// the path: "http://" and the NUL, with room to spare.
constexpr size_t HTTP_ABSOLUTE_EXTRA = 16;
// What the Proxy-Authorization line adds to its value: the name, the colon
// and space, CR LF and the NUL, with room to spare.
constexpr size_t HTTP_PROXYAUTH_EXTRA = 32;

// What the connection connects to, for its log lines: the server, or the
// proxy (as host:port only: its credentials never go into a log line).
struct ConnectName {
    explicit ConnectName(const HttpConnection *c)
        : what(c->proxy[0] ? "proxy " : ""), to(c->proxy[0] ? c->proxy : c->server)
    {
    }
    const char *what;
    const char *to;
};

// The connect failed as a whole: the last address's reason.
void LogConnectError(const HttpConnection *c, int err)
{
    auto [what, to] = ConnectName(c);
    if (err == EACCES) {
        Con_Printf("HTTP: connect(%s%s): access denied. Check firewall.\n", what, to);
    } else if (err == ETIMEDOUT) {
        Con_Printf("HTTP: connect(%s%s): timed out.\n", what, to);
    } else {
        char text[HTTP_ERROR_TEXT];
        Con_Printf("HTTP: connect(%s%s): %s\n", what, to, strerror_r(err, text, sizeof text));
    }
}

// One line for each address tried (arg is the connection): how its connect
// ended, with why when it failed.
void LogAttempt(void *arg, const sockaddr *addr, NtAttemptEnd end, int err)
{
    auto [what, to] = ConnectName(static_cast<const HttpConnection *>(arg));
    char at[NET_ADDRESS_TEXT];
    NET_AddressText(addr, at, sizeof at);
    char text[HTTP_ERROR_TEXT];
    int seconds = (http_connectlimit.load() + 999) / 1000;
    switch (end) {
    case NT_ATTEMPT_FAILED:
        Con_Printf("HTTP: connect(%s%s) to %s: %s\n", what, to, at, strerror_r(err, text, sizeof text));
        break;
    case NT_ATTEMPT_CONNECTED:
        Con_Printf("HTTP: connect(%s%s) to %s: connected\n", what, to, at);
        break;
    case NT_ATTEMPT_LEFT:
        Con_Printf("HTTP: connect(%s%s) to %s: closed, another address connected first\n", what,
                   to, at);
        break;
    case NT_ATTEMPT_UNANSWERED:
        Con_Printf("HTTP: connect(%s%s) to %s: no answer within %d seconds\n", what, to, at,
                   seconds);
        break;
    case NT_ATTEMPT_UNTRIED:
        Con_Printf("HTTP: connect(%s%s) to %s: not tried within %d seconds\n", what, to, at,
                   seconds);
        break;
    }
}

// A connection to the proxy that failed is the proxy's failure.
void NoteProxyDown(DlRecord *dl, const HttpConnection *c)
{
    if (c->proxy[0])
        dl->cause.store(DC_PROXY_DOWN);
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

// A URL's host (at most HTTP_MAX_SERVER characters) as a NUL-ended text,
// for a lookup.
struct HostText {
    explicit HostText(std::string_view host)
    {
        std::memcpy(text, host.data(), host.size());
        text[host.size()] = 0;
    }
    char text[HTTP_MAX_SERVER + 1];
};

// Whether the download began at a public address: its first URL's host is
// or resolves to one, or does not resolve here at all (unknown counts as
// public, the stricter choice for the redirect rule).
bool OriginPublic(const DlRecord *dl)
{
    if (http_originpublic.load())
        return true;
    UrlParts u = URL_Split(dl->url);
    std::string_view host;
    int port = 0;
    if (!URL_HostPort(u.authority, HTTP_PORT, &host, &port) || host.size() > HTTP_MAX_SERVER)
        return true;
    sockaddr_storage addr;
    switch (NET_ReadHostText(host, &addr)) {
    case NH_LOCALNAME:
        return false;
    case NH_ADDRESS:
        break;
    case NH_NAME:
        if (!NET_StringToSockaddr2(HostText(host).text, HTTP_PORT, &addr, nullptr, nullptr, 1))
            return true;
        break;
    }
    return !NET_IsInternal(NET_ClassifyAddress(reinterpret_cast<sockaddr *>(&addr)));
}

// Whether the target's host is inside this machine or its network, however
// it is written: localhost and the names below it; an address in any form;
// a name by every address it has: those connected to (direct, addrs
// non-null), or through a proxy, which looks names up itself, those it has
// here; a name that does not resolve here is the proxy's to decide.
bool TargetInside(const Target &t, const sockaddr_storage *addrs, int count)
{
    sockaddr_storage addr[NET_MAX_ADDRESSES];
    switch (NET_ReadHostText(t.host, &addr[0])) {
    case NH_LOCALNAME:
        return true;
    case NH_ADDRESS:
        return NET_IsInside(reinterpret_cast<sockaddr *>(&addr[0]));
    case NH_NAME:
        break;
    }
    if (!addrs) {
        count = NET_LookupAll(HostText(t.host).text, addr, NET_MAX_ADDRESSES);
        addrs = addr;
    }
    for (int i = 0; i < count; i++)
        if (NET_IsInside(reinterpret_cast<const sockaddr *>(&addrs[i])))
            return true;
    return false;
}

// A redirect may not lead from a public address into this machine or its
// network: a hostile server must not make the plug-in send requests there,
// straight or through a proxy. True (logged) when the current address is
// such a redirect target.
bool RedirectedInside(const DlRecord *dl, const HttpConnection *c, const Target &t,
                      const sockaddr_storage *addrs, int count)
{
    if (dl->redirects == 0 || !TargetInside(t, addrs, count) || !OriginPublic(dl))
        return false;
    Con_Printf("HTTP: refusing the redirect to %s: an address of this machine or its network, "
               "from a download that began outside\n", c->server);
    return true;
}

// 0 (logged, naming what and who) once the connect limit has passed since
// the connect began, which covers the proxy's reply and the TLS handshake
// too; else 1.
int WithinConnectLimit(const HttpConnection *c, const char *what, const char *who)
{
    int limit = http_connectlimit.load();
    if (Sys_NowMs() - c->connectstart < limit)
        return 1;
    Con_Printf("HTTP: %s with %s: no answer within %d seconds\n", what, who, (limit + 999) / 1000);
    return 0;
}

// One step of opening the proxy's tunnel; once it is open, TLS with the
// server begins inside it, and the request waits behind the handshake.
int TunnelOpenStep(DlRecord *dl, HttpConnection *c)
{
    size_t received = 0;
    TunnelStep r = TUNNEL_Open(&c->tunnel, &received);
    if (received)
        HTTP_Moved(c, Sys_NowMs(), received);
    switch (r) {
    case TUNNEL_SENT:
        c->lastactivity = Sys_NowMs();
        return 1;
    case TUNNEL_SENDWAIT:
        return HTTP_Idle(c) ? 1 : HTTPPOLICY_Lost(dl, c);
    case TUNNEL_SENDLOST:
        return HTTPPOLICY_Lost(dl, c);
    case TUNNEL_WAITING:
        return WithinConnectLimit(c, "proxy", c->proxy);
    case TUNNEL_FAILED:
        // A proxy that hung up or answered nothing readable refused nothing.
        dl->cause.store(c->tunnel.head.code == 407  ? DC_PROXY_AUTH
                        : c->tunnel.head.code >= 400 ? DC_PROXY_REFUSED
                                                     : DC_PROXY_DOWN);
        return 0;
    case TUNNEL_OPENED:
        break;
    }
    HTTP_BeginExchange(c);
    Target t;
    if (!SplitTarget(HTTP_CurrentAddress(dl), &t) ||
        !TLS_AttachOver(&c->transport, &c->tunnel.link, c->peer))
        return 0;
    if (!HTTPREQUEST_Build(dl, c, t.path, "")) {
        Con_Printf("HTTP: out of memory\n");
        return 0;
    }
    c->state = HS_OPENING;
    return 1;
}

// One step of the TLS handshake; once it is complete, the request goes out.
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

// One step of the connects to the addresses, waiting up to waitms: 1 once
// one connected (its socket is the connection's, under every transport set
// up, and the rate window runs from now), 0 while they go on, -1 when every
// one failed or the connect limit passed (logged).
int Attempt(HttpConnection *c, int waitms)
{
    int s = NT_ConnectStep(&c->attempts, waitms, c->connectstart + http_connectlimit.load(),
                           LogAttempt, c);
    if (s == NT_AGAIN)
        return 0;
    if (s == NT_FAILED) {
        LogConnectError(c, c->attempts.lasterr);
        return -1;
    }
    // The transports may have been set up before the winner was known.
    c->sock = s;
    for (NetTransport *t : {&c->transport, &c->tunnel.link, &c->tcp})
        if (t->ops)
            t->sock = s;
    c->connecting = 0;
    c->lastactivity = Sys_NowMs();
    HTTPRATE_Begin(&c->rate, c->lastactivity); // the window runs from the connect
    return 1;
}

// Sets the connection's stream up and builds its first bytes: the CONNECT
// for https through a proxy (TLS follows once the tunnel is open); else TLS
// for https, and the request (for http through a proxy: with the whole URL
// and the proxy's credentials). False, logged, on failure.
bool Prepare(DlRecord *dl, HttpConnection *c, const Target &t, const ProxyChoice &proxy)
{
    if (t.secure && c->proxy[0]) {
        NT_AttachPlain(&c->tcp, c->sock);
        char hostport[sizeof c->peer + HTTP_HOSTPORT_EXTRA];
        Q_snprintfz(hostport, sizeof hostport, std::strchr(c->peer, ':') ? "[%s]:%d" : "%s:%d",
                    c->peer, t.port);
        if (!TUNNEL_Attach(&c->tunnel, &c->tcp, proxy, hostport, c->proxy, c->server))
            return false;
        c->state = HS_OPENING;
        return true;
    }
    char absolute[HTTP_MAX_SERVER + HTTP_MAX_PATH + HTTP_ABSOLUTE_EXTRA];
    char extra[PROXY_AUTH_SIZE + HTTP_PROXYAUTH_EXTRA] = "";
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
    if (!HTTPREQUEST_Build(dl, c, target, extra)) {
        Con_Printf("HTTP: out of memory\n");
        return false;
    }
    return true;
}

} // namespace

void HTTPCONNECT_Close(HttpConnection *c) noexcept
{
    NT_ConnectClose(&c->attempts);
    for (NetTransport *t : {&c->transport, &c->tunnel.link, &c->tcp})
        if (t->ops)
            t->ops->Close(t);
    if (c->sock != -1) {
        close(c->sock);
        c->sock = -1;
    }
}

int HTTPCONNECT_OpenStep(DlRecord *dl, HttpConnection *c) noexcept
{
    if (!c->transport.ops)
        return TunnelOpenStep(dl, c);
    int r = HandshakeStep(c);
    if (!r && c->transport.cause != DC_NONE)
        dl->cause.store(static_cast<DlCause>(c->transport.cause));
    return r;
}

int HTTPCONNECT_Step(DlRecord *dl, HttpConnection *c) noexcept
{
    if (Attempt(c, DL_OnWorker() ? HTTP_STEP_WAIT_MS : 0) < 0) {
        NoteProxyDown(dl, c);
        return HTTPPOLICY_Lost(dl, c);
    }
    return 1;
}

HttpConnection *HTTPCONNECT_New() noexcept
{
    auto *c = static_cast<HttpConnection *>(std::calloc(1, sizeof(HttpConnection)));
    if (!c)
        return nullptr;
    c->sock = -1;
    HTTP_BeginExchange(c);
    c->lastactivity = Sys_NowMs();
    HTTPRATE_Begin(&c->rate, c->lastactivity);
    return c;
}

void HTTPCONNECT_Connect(DlRecord *dl, HttpConnection *c) noexcept
{
    dl->status.store(DS_RESOLVING);

    Target t;
    if (!SplitTarget(HTTP_CurrentAddress(dl), &t)) {
        dl->status.store(DS_FAILED);
        return;
    }
    std::memcpy(c->server, t.authority.data(), t.authority.size());
    c->server[t.authority.size()] = 0;
    std::memcpy(c->peer, t.host.data(), t.host.size());
    c->peer[t.host.size()] = 0;

    ProxyChoice proxy;
    switch (PROXY_ChooseFor(HTTP_CurrentAddress(dl), PROXY_ReadEnv(), t.secure, t.host, &proxy)) {
    case PROXY_DIRECT:
        break;
    case PROXY_THROUGH:
        std::memcpy(c->proxy, proxy.server, sizeof c->proxy);
        break;
    case PROXY_BAD:
        Con_Printf("HTTP: the proxy set in %s cannot be used\n", proxy.variable);
        dl->status.store(DS_FAILED);
        return;
    case PROXY_SOCKS:
        Con_Printf("HTTP: the proxy set in %s is a SOCKS proxy: SOCKS is not supported, only "
                   "http:// proxies\n", proxy.variable);
        dl->status.store(DS_FAILED);
        return;
    }

    // The server's addresses, looked up here unless a proxy connects to it
    // (then the proxy's); the redirect rule holds either way, for every one.
    sockaddr_storage addrs[NET_MAX_ADDRESSES];
    int count = 0;
    if (c->proxy[0]) {
        if (RedirectedInside(dl, c, t, nullptr, 0)) {
            dl->status.store(DS_FAILED);
            return;
        }
        count = NET_StringToSockaddrList(c->proxy, PROXY_DEFAULT_PORT, addrs, NET_MAX_ADDRESSES);
        if (!count) {
            Con_Printf("HTTP: cannot find the address of proxy %s\n", c->proxy);
            dl->cause.store(DC_PROXY_DOWN);
            dl->status.store(DS_FAILED);
            return;
        }
    } else if (!(count = NET_StringToSockaddrList(c->server, t.port, addrs, NET_MAX_ADDRESSES)) ||
               RedirectedInside(dl, c, t, addrs, count)) {
        dl->status.store(DS_FAILED);
        return;
    }
    dl->status.store(DS_REQUESTING);

    // The first connect begins now; the others follow in the steps.
    c->connectstart = Sys_NowMs();
    NT_ConnectBegin(&c->attempts, addrs, count);
    c->connecting = 1;
    if (Attempt(c, 0) < 0) {
        NoteProxyDown(dl, c);
        dl->status.store(DS_FAILED);
        return;
    }
    if (!Prepare(dl, c, t, proxy)) {
        dl->status.store(DS_FAILED);
        return;
    }
    c->contentlength = -1;
    c->lastactivity = Sys_NowMs();
}
