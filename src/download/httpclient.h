// The HTTP side of a download record's stepping: HTTP/1.1 over plain TCP or
// TLS (tlsconn.h), one GET per connection ("Connection: close"), redirects
// (301, 302, 303, 307 and 308, relative locations resolved as URL references,
// never from https to http, never from the open internet into the user's
// own machine or network), proxies from the environment (proxyenv.h: an
// absolute-form request for http, TLS over a CONNECT tunnel (tunnel.h) for
// https), Content-Length, chunked and close-delimited bodies, cookies from
// the jar. The connection moves the bytes through its transport; what they
// say is read by the header parser (httpparse.h) and the chunked decoder
// (httpchunked.h), which keep their state in the connection and see the same
// bytes whatever the transport.
//
// This is the entry header; the client's modules sit under it, one job each:
// httpconnect.h (the connection and its transport stack), httprequest.h
// (building and sending the request), httpresponse.h (the header, the body,
// redirects) and httppolicy.h (what is tried again after a cut).
#ifndef HTTPCLIENT_H
#define HTTPCLIENT_H

#include "dlrecord.h"
#include "httpchunked.h"
#include "httpparse.h"
#include "httppolicy.h"
#include "httprate.h"
#include "proxyenv.h"
#include "transport.h"
#include "tunnel.h"
#include "vfsfile.h"
#include "vyrmark.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Redirects followed per download; the next one fails it, so a loop ends.
constexpr int HTTP_MAX_REDIRECTS = 20;
// A connect that has not completed in this time fails, and so does a
// transfer that moves no byte for the second: a server that stops answering
// must not keep the download, and every session waiting for it, alive.
constexpr int HTTP_CONNECT_TIMEOUT_MS = 30 * 1000;
constexpr int HTTP_SILENCE_TIMEOUT_MS = 120 * 1000;
// Least average rate of a connection, in bytes a second over the last
// HTTP_RATE_WINDOW_MS, checked from the moment it has been connected that
// long; the bytes counted are those of complete headers and of the body as
// delivered, so chunk framing around a trickle does not count: a server that sends a byte now and then, each in time for the
// silence limit, must not hold the download, and every session waiting for
// it, for ever. The floor ends the try, which is tried again like a cut
// (httppolicy.h), so a steady slow link that moves enough in each try still
// gets there, and one that does not ends within a few windows. A try lasts
// at most about its size at 2 KiB a second (the size limit bounds a body of
// no announced length), and a try at a trickle ends once a window has
// passed. The window is half as long again
// as the silence limit, so a pause the limit allows leaves a third of the
// window to make up for it; 2 KiB a second is below any link still in use.
constexpr int HTTP_MIN_RATE = 2048;
constexpr int HTTP_RATE_WINDOW_MS = 180 * 1000;
// Longest wait of one step on its socket (only on a worker thread): short,
// so DL_Close, which waits for the step under way, ends a download at once
// to the eye, and the limits and the rate floor are looked at ten times a
// second while nothing comes.
constexpr int HTTP_STEP_WAIT_MS = 100;
// A GET's buffer, made this large at once: the first receives take up to this
// much at a time without growing it, so a fast link's bytes between two
// steps come in one receive, and a body is delivered in few writes.
constexpr size_t HTTP_GET_BUFFER = 524288;
// The receive buffer grows by this much when less than that is free: a
// little more than one Ethernet frame's 1500 bytes of payload, so the
// receive after growing takes at least one whole segment.
constexpr size_t HTTP_GROW_BYTES = 1530;
// Largest host part and path of a URL, in characters: the connection's
// server text holds 127 and its NUL (room for any usual name or address
// literal with its port), and a longer path is refused rather than cut,
// since a cut path names another file (1023 is far more than a download's
// path needs, and keeps the request's target text on the stack).
// (The largest Location is HTTP_MAX_LOCATION, with the header's other
// limits.)
constexpr size_t HTTP_MAX_SERVER = 127;
constexpr size_t HTTP_MAX_PATH = 1023;
// Room for a system error's text (strerror_r) in a log line: every text the
// C library has fits, and a longer one is cut, not overrun.
constexpr size_t HTTP_ERROR_TEXT = 128;

// Where a connection stands once its connect completed. An https connection
// opens its transports first (through a proxy the tunnel's CONNECT, then the
// TLS handshake; direct, the handshake alone), then goes on as any other;
// plain http begins at HS_SENDING.
enum HttpState : int {
    HS_SENDING = 0,   // request bytes remain to be sent
    HS_HEADER = 1,    // reading the response header
    HS_BODY = 2,      // reading the body
    HS_OPENING = 3,   // the transports under the request open: the tunnel, then TLS
    HS_RETRYWAIT = 4, // cut: no socket; the next try starts at retryat
};

// One transfer, held in the record's conn. Worker thread only: the worker
// writes and reads every field.
struct HttpConnection {
    int sock;                // socket descriptor; -1 when there is none
    char *buffer;            // request bytes while sending, received bytes after
    char server[128];        // host part of the URL, ":port" included
    int cookiescope;         // scope of this connection's cookies: its scheme's (cookies.h)
    size_t bufferlen;        // bytes held in buffer (not yet sent / not yet consumed)
    size_t buffersize;       // allocated size of buffer
    uint64_t totalreceived;  // body bytes taken so far
    VfsFile *sink;           // the record's file, set when the body begins
    int chunked;             // 1 when the body is chunked; set when it begins
    HttpState state;
    int64_t contentlength;   // the body's announced length, -1 for none; set when it begins
    HttpHeader head;         // the response header's parser (HS_HEADER)
    HttpChunked chunk;       // the chunked body's decoder (HS_BODY, when chunked)
    int connecting;          // 1 while the connect has not completed
    int64_t connectstart;    // when the connect began (monotonic milliseconds)
    NetConnect attempts;     // the connects to the server's (or proxy's) addresses while
                             // connecting; the winner's socket becomes sock
    int64_t lastactivity;    // when bytes last moved (monotonic milliseconds)
    NetTransport transport;  // the byte stream the request and response use: plain TCP,
                             // or TLS (over the tunnel through a proxy); unset (ops null)
                             // while a proxy's tunnel opens
    NetTransport tcp;        // plain TCP under a proxy's tunnel (https through a proxy only)
    NetTunnel tunnel;        // the proxy's tunnel over tcp, under TLS (the same)
    char peer[NT_MAX_PEER + 1]; // the URL's host without port or brackets: what TLS checks
    char proxy[sizeof ProxyChoice::server]; // the proxy's "host:port" through one, else ""
    // Going on after a cut (a sink with a resume table only).
    uint64_t resumefrom;     // bytes the sink held when the request was built; its
                             // Range asked for the rest behind them (0: nothing asked)
    bool pieced;             // the body goes on from bytes of an earlier transfer
    int64_t retryat;         // when the next try starts (HS_RETRYWAIT; monotonic ms)
    HttpRate rate;           // header and body bytes taken over the last window, from the
                             // connect on (the rate floor's count)
};

// A new record for url stepped by HTTPDL_Poll (status DS_WAITING, sizelimit
// DL_DEFAULT_SIZELIMIT), or null when memory runs out or the scheme is not
// http:// or https:// (letter case ignored). The caller ends it with
// DL_Close.
VYRMARK_API DlRecord *DL_Create(const char *url) VYRMARK_NOEXCEPT;

// 1 when the current address (redir, else url) is one the HTTP step can
// fetch, else 0 with status DS_FAILED: an http:// or https:// URL without a
// user name or password (one with them is refused with a log line naming it
// without them). Changes nothing else: HTTPDL_Poll asks it before each
// connection it establishes.
VYRMARK_API int DL_Decide(DlRecord *dl) VYRMARK_NOEXCEPT;

// Length of the scheme at the front of address: 7 for "http://", 8 for
// "https://" (letters in any case), 0 for anything else. Stores into a
// non-null secure whether it is "https://". Any thread.
size_t HTTP_SchemeLength(const char *address, bool *secure) noexcept;

// The step function of an "http://" or "https://" record: creates the
// connection on the first call and on the first after a redirect (failing
// the record, as DL_Decide does, when the address is not one it can fetch),
// then does one bounded step of work. Returns
// nonzero to be called again, 0 once the download ended with status DS_DONE
// (the connection is kept for DL_Close) or DS_FAILED (it is released).
// Worker thread, or the record's only stepping thread.
VYRMARK_API int HTTPDL_Poll(DlRecord *dl) VYRMARK_NOEXCEPT;

// Splits the current address (redir, else url), picks the proxy for it from
// the environment, resolves the server (or the proxy) to every address it
// has, starts the connect to the first without blocking (the others follow
// in the steps, transport.h's NetConnect), and builds the request (or, for
// https through a proxy, the CONNECT) in a new connection put into conn. The
// outcome is in status: DS_FAILED on any failure (a failed lookup of the
// server: silently; a host part over HTTP_MAX_SERVER, a path over
// HTTP_MAX_PATH, a proxy text that cannot be used or cannot be looked up, a
// redirect from a public address to an internal one (any of the name's
// addresses), every address refused at once or without a socket, no TLS or
// no memory: with a log line), else DS_REQUESTING. Worker thread.
VYRMARK_API void HTTPDL_Establish(DlRecord *dl) VYRMARK_NOEXCEPT;

// Closes the socket and releases the connection; then cleanup is null, status
// DS_WAITING and received and totalsize 0. Does nothing without a connection.
VYRMARK_API void HTTP_Cleanup(DlRecord *dl) VYRMARK_NOEXCEPT;

// Closes the socket and releases the connection, as HTTP_Cleanup does, but
// leaves status, received and totalsize as they are: for a record that
// outlives its transfer and is read later. Then cleanup is null. Does nothing
// without a connection. Worker thread, or any thread once it has been joined.
void HTTP_CloseConnection(DlRecord *dl) noexcept;

// One step of sending or receiving on the record's connection: waits up to
// HTTP_STEP_WAIT_MS on the socket when on a worker thread (not at all
// otherwise), then sends request bytes, reads and evaluates the header, or
// receives and delivers body bytes into the sink. Returns nonzero to go on
// (after a redirect: with status DS_WAITING, no connection and the new
// address in redir), 0 at the end: status DS_DONE, or failed (the caller releases the
// connection and sets DS_FAILED). Worker thread.
int HTTP_DL_Work(DlRecord *dl) noexcept;

// Gives the record, one DL_Create made, a connection over sock, an already
// connected stream socket (which it then owns), with the request for path to
// server built and waiting to be sent: the state a completed connect leaves. Returns 1, or 0
// when memory or the texts do not fit (sock is closed then). For the fuzz
// targets, which feed the reader through a socket pair.
int HTTP_AttachSocket(DlRecord *dl, int sock, const char *server, const char *path) noexcept;

// For the client's own modules (httpconnect, httprequest, httpresponse,
// httppolicy), which share these operations on the record and its
// connection. Worker thread.
//
// The address the download fetches now: the last redirect's, else its own.
const char *HTTP_CurrentAddress(const DlRecord *dl) noexcept;
// The resume table of the record's sink when it keeps its bytes across
// transfers, else null.
const VfsResume *HTTP_Resumable(const DlRecord *dl) noexcept;
// Drops n bytes (at most those held) from the front of the connection's
// buffer and keeps it NUL-ended.
void HTTP_Consume(HttpConnection *c, size_t n) noexcept;
// Drops what an exchange on the connection held and learnt (its buffer, the
// header and body seen, the bytes asked for) so the next one starts as on a
// new connection; the socket, the transports, the proxy, the tries and the
// rate stay.
void HTTP_BeginExchange(HttpConnection *c) noexcept;
// Counts n bytes taken at now (a complete header's, or the body's as
// delivered) for the rate floor; now becomes the last activity.
void HTTP_Moved(HttpConnection *c, int64_t now, size_t n) noexcept;
// 0 when the connection has moved no byte for the silence limit (logged),
// else 1: a step that found nothing to do.
int HTTP_Idle(const HttpConnection *c) noexcept;

// The connect and silence limits and the first wait before a try after a
// cut in force, in milliseconds: HTTP_CONNECT_TIMEOUT_MS,
// HTTP_SILENCE_TIMEOUT_MS and HTTP_RETRY_WAIT_MS unless a test hook has
// shortened them. Nothing in the library itself writes them.
extern std::atomic<int> http_connectlimit;
extern std::atomic<int> http_silencelimit;
extern std::atomic<int> http_retrywait;
// The rate floor in force: HTTP_RATE_WINDOW_MS and HTTP_MIN_RATE unless a
// test hook has changed them. Nothing in the library itself writes them.
extern std::atomic<int> http_ratewindow;
extern std::atomic<int> http_minrate;
// True when a test hook has the address every download began at count as a
// public one, whatever it is; false in the library itself.
extern std::atomic<bool> http_originpublic;

// Test hook (src/download/testhooks/, linked only into the test builds):
// shortens (or with values of 0 or less, restores) the connect and silence
// limits, so tests of stalled servers take a second.
void HTTP_SetStallLimitsForTests(int connectms, int silencems) noexcept;
// Test hook: shortens (or with 0 or less, restores) the first wait before a
// try after a cut; each later one stays twice the one before.
void HTTP_SetRetryWaitForTests(int firstms) noexcept;
// Test hook, as above: shortens the rate window to windowms (at least
// HTTP_RATE_SLOTS) and sets the least rate to minrate bytes a second; values
// of 0 or less restore HTTP_RATE_WINDOW_MS and HTTP_MIN_RATE. For the tests
// of a server that sends too slowly.
void HTTP_SetRateLimitsForTests(int windowms, int minrate) noexcept;
// Test hook: with true, the address a download began at counts as a public
// one, so tests on loopback see the redirect rule for downloads from the
// internet; false restores the real classes.
void HTTP_SetOriginPublicForTests(bool pub) noexcept;

#endif
