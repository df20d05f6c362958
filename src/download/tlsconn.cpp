// TLS sessions over the connection's socket, with OpenSSL's libssl.
#include "tlsconn.h"

#include "dlrecord.h"
#include "log.h"
#include "netclass.h"
#include "sys_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Bytes the session reads from the socket at a time: several records per
// receive, so a large body costs fewer system calls than one per record.
constexpr size_t TLS_READ_BUFFER = 64 * 1024;

// The process's one client context and our socket layer's method table,
// made once. Both live until the process ends (OpenSSL's exit-time cleanup
// is off, and a worker may still use them while the host exits).
struct TlsGlobals {
    SSL_CTX *ctx = nullptr;
    BIO_METHOD *bio = nullptr;
};

// The socket layer: recv and send(MSG_NOSIGNAL) on the transport's socket,
// or Read and Write of the transport below it (a proxy's tunnel), which
// keep errno as the socket left it. The BIO's data is the transport, which
// outlives its session.
int SockWrite(BIO *b, const char *buf, size_t len, size_t *written)
{
    auto *t = static_cast<NetTransport *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (t->below) {
        long n = t->below->ops->Write(t->below, buf, len);
        *written = n > 0 ? static_cast<size_t>(n) : 0;
        if (n == NT_AGAIN)
            BIO_set_retry_write(b);
        return n > 0;
    }
    ssize_t n = send(t->sock, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (n < 0 && (Sys_WouldBlock(errno) || errno == EINTR))
        BIO_set_retry_write(b);
    *written = 0;
    return 0;
}

int SockRead(BIO *b, char *buf, size_t len, size_t *readbytes)
{
    auto *t = static_cast<NetTransport *>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (t->below) {
        long n = t->below->ops->Read(t->below, buf, len);
        *readbytes = n > 0 ? static_cast<size_t>(n) : 0;
        if (n == 0)
            t->eof = 1;
        else if (n == NT_AGAIN)
            BIO_set_retry_read(b);
        return n > 0;
    }
    ssize_t n = recv(t->sock, buf, len, 0);
    if (n > 0) {
        *readbytes = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0)
        t->eof = 1;
    else if (Sys_WouldBlock(errno) || errno == EINTR)
        BIO_set_retry_read(b);
    *readbytes = 0;
    return 0;
}

long SockCtrl(BIO *b, int cmd, long, void *)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH: // nothing is held back: every write goes to the socket
        return 1;
    case BIO_CTRL_EOF:
        return static_cast<NetTransport *>(BIO_get_data(b))->eof;
    default:
        return 0;
    }
}

// The reason OpenSSL gives for the failure at the top of this thread's
// error queue, or fallback when it gives none.
const char *ErrorReason(const char *fallback)
{
    unsigned long e = ERR_peek_last_error();
    const char *r = e ? ERR_reason_error_string(e) : nullptr;
    return r ? r : fallback;
}

TlsGlobals MakeGlobals()
{
    TlsGlobals g;
    if (!TLS_Init())
        return g;
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vyrmark socket");
    if (!m || !BIO_meth_set_write_ex(m, SockWrite) || !BIO_meth_set_read_ex(m, SockRead) ||
        !BIO_meth_set_ctrl(m, SockCtrl)) {
        BIO_meth_free(m);
        return g;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) ||
        !SSL_CTX_set_default_verify_paths(ctx)) {
        SSL_CTX_free(ctx);
        BIO_meth_free(m);
        return g;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Writes may be partial and retried from a buffer that moved; a server
    // that closes without a closing alert ends the stream like a TCP close
    // (the body's length or chunked ending, and the engine's digest, tell a
    // cut body).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, TLS_READ_BUFFER);
    g.ctx = ctx;
    g.bio = m;
    return g;
}

// The context and method table, made at the first https connection (loading
// the trust store takes tens of milliseconds, which plain http need not pay);
// null members, logged once, when they cannot be made.
const TlsGlobals &Globals()
{
    static const TlsGlobals globals = [] {
        TlsGlobals g = MakeGlobals();
        if (!g.ctx)
            Con_Printf("HTTP: TLS is not available: %s\n", ErrorReason("OpenSSL did not start"));
        return g;
    }();
    return globals;
}

bool VersionRefused(unsigned long e)
{
    if (ERR_GET_LIB(e) != ERR_LIB_SSL)
        return false;
    int r = ERR_GET_REASON(e);
    return r == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || r == SSL_R_UNSUPPORTED_PROTOCOL ||
           r == SSL_R_NO_PROTOCOLS_AVAILABLE || r == SSL_R_WRONG_SSL_VERSION ||
           r == SSL_R_UNSUPPORTED_SSL_VERSION;
}

// Whether the server's certificate has a subject alternative name; one
// without any may name its host only in the common name, which is not read.
bool HasAltNames(SSL *ssl)
{
    // The chain as received, the server's own first: the verified one is
    // not kept when the verification fails.
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    X509 *cert = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    return !cert || X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
}

// What a failed verification tells the user: the certificate names another
// server, is out of its dates, or no trusted issuer vouches for it.
DlCause CauseOfVerify(long verify)
{
    switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return DC_CERT_NAME;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return DC_CERT_EXPIRED;
    default: return DC_CERT_UNTRUSTED;
    }
}

// Whether the issuer of the chain's last certificate was not found.
bool IssuerMissing(long verify)
{
    return verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           verify == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Whether the verification found no trusted issuer, which an unreadable
// trust store explains too.
bool IssuerUntrusted(long verify)
{
    return IssuerMissing(verify) || verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

// Whether the last certificate the server sent signs itself: a chain that
// stops at one that does not lacks the certificates between it and a root.
bool EndsAtARoot(SSL *ssl)
{
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl);
    int n = chain ? sk_X509_num(chain) : 0;
    return n == 0 || (X509_get_extension_flags(sk_X509_value(chain, n - 1)) & EXFLAG_SS) != 0;
}

// Logs why the handshake failed, from the verification result and the
// error queue, and keeps the cause in the transport.
void LogHandshakeFailure(NetTransport *t, int err)
{
    long verify = SSL_get_verify_result(t->ssl);
    unsigned long e = ERR_peek_last_error();
    char text[128];
    const char *store = std::getenv("SSL_CERT_FILE");
    int storeerr = 0;
    if (IssuerUntrusted(verify) && store && store[0]) {
        FILE *f = std::fopen(store, "re");
        if (!f)
            storeerr = errno;
        else
            std::fclose(f);
    }
    if (verify != X509_V_OK)
        t->cause = storeerr ? DC_CERT_STORE : CauseOfVerify(verify);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH && !HasAltNames(t->ssl)) {
        Con_Printf("HTTP: TLS with %s: certificate not accepted: it names the host only in its "
                   "subject's common name, not as an alternative name\n",
                   t->peer);
    } else if (storeerr) {
        Con_Printf("HTTP: TLS with %s: certificate not accepted: the trusted certificates in %s "
                   "(SSL_CERT_FILE) cannot be read: %s\n",
                   t->peer, store, strerror_r(storeerr, text, sizeof text));
    } else if (IssuerMissing(verify) && !EndsAtARoot(t->ssl)) {
        Con_Printf("HTTP: TLS with %s: certificate not accepted: %s (the server did not send its "
                   "intermediate certificate)\n",
                   t->peer, X509_verify_cert_error_string(verify));
    } else if (verify != X509_V_OK) {
        Con_Printf("HTTP: TLS with %s: certificate not accepted: %s\n", t->peer,
                   X509_verify_cert_error_string(verify));
    } else if (VersionRefused(e)) {
        Con_Printf("HTTP: TLS with %s: the server insists on a TLS version below 1.2 (%s)\n",
                   t->peer, ErrorReason("protocol version"));
    } else if (err == SSL_ERROR_SSL && e) {
        Con_Printf("HTTP: TLS with %s: handshake refused: %s\n", t->peer, ErrorReason("error"));
    } else if (t->eof || (err == SSL_ERROR_SYSCALL && errno == 0) || err == SSL_ERROR_ZERO_RETURN) {
        Con_Printf("HTTP: TLS with %s: the connection closed during the handshake\n", t->peer);
    } else {
        Con_Printf("HTTP: TLS with %s: handshake failed: %s\n", t->peer,
                   strerror_r(errno, text, sizeof text));
    }
    t->logged = 1;
}

// Turns a call's result that moved nothing into NT_AGAIN (with the events
// it waits for) or NT_FAILED (logged, naming what failed).
long Stalled(NetTransport *t, int ret, const char *what)
{
    int err = SSL_get_error(t->ssl, ret);
    switch (err) {
    case SSL_ERROR_WANT_READ:
        t->waitevents = POLLIN;
        return NT_AGAIN;
    case SSL_ERROR_WANT_WRITE:
        t->waitevents = POLLOUT;
        return NT_AGAIN;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        break;
    }
    char text[128];
    if (err == SSL_ERROR_SSL)
        Con_Printf("HTTP: TLS %s %s: %s\n", what, t->peer, ErrorReason("error"));
    else
        Con_Printf("HTTP: TLS %s %s: %s\n", what, t->peer,
                   errno ? strerror_r(errno, text, sizeof text) : "connection closed");
    t->logged = 1;
    return NT_FAILED;
}

// What an SSL_read_ex or SSL_write_ex that returned ret, moving n bytes,
// comes to for the transport's caller.
long Moved(NetTransport *t, int ret, size_t n, const char *what)
{
    if (ret != 1)
        return Stalled(t, ret, what);
    t->waitevents = 0;
    return static_cast<long>(n);
}

long TlsRead(NetTransport *t, char *buf, size_t len)
{
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int ret = SSL_read_ex(t->ssl, buf, len, &n);
    return Moved(t, ret, n, "read from");
}

long TlsWrite(NetTransport *t, const char *buf, size_t len)
{
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int ret = SSL_write_ex(t->ssl, buf, len, &n);
    long r = Moved(t, ret, n, "write to");
    return r == 0 ? NT_FAILED : r; // a closing alert while sending ends the exchange
}

// Decrypted bytes are waiting, or whole records may be (read ahead with an
// earlier receive) unless the last read found only part of one.
int TlsPending(const NetTransport *t)
{
    return SSL_pending(t->ssl) > 0 || (SSL_has_pending(t->ssl) && t->waitevents == 0);
}

void TlsClose(NetTransport *t)
{
    SSL_free(t->ssl); // frees the socket layer with it; the socket stays open
    t->ssl = nullptr;
    t->ops = nullptr;
}

} // namespace

const NetTransportOps NT_TLS = {TlsRead, TlsWrite, TlsPending, TlsClose};

bool TLS_Init() noexcept
{
    static const bool ok = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                            nullptr) == 1;
    return ok;
}

namespace {

bool Attach(NetTransport *t, int sock, NetTransport *below, const char *host)
{
    size_t hostlen = std::strlen(host);
    if (!hostlen || hostlen > NT_MAX_PEER) {
        Con_Printf("HTTP: TLS: host name of %zu characters\n", hostlen);
        return false;
    }
    const TlsGlobals &g = Globals();
    if (!g.ctx)
        return false;
    ERR_clear_error();
    SSL *ssl = SSL_new(g.ctx);
    BIO *bio = ssl ? BIO_new(g.bio) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        Con_Printf("HTTP: TLS with %s: no session: %s\n", host, ErrorReason("out of memory"));
        return false;
    }
    bool ip = NET_IsAddressLiteral(host);
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    // A name only in the subject's common name is not taken, as browsers
    // take none: a certificate names its host as an alternative name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1
                    : X509_VERIFY_PARAM_set1_host(param, host, hostlen) == 1 &&
                          SSL_set_tlsext_host_name(ssl, host) == 1;
    if (!named) {
        BIO_free(bio);
        SSL_free(ssl);
        Con_Printf("HTTP: TLS with %s: the name cannot be checked\n", host);
        return false;
    }
    std::memset(t, 0, sizeof *t);
    t->ops = &NT_TLS;
    t->sock = sock;
    t->below = below;
    t->ssl = ssl;
    std::memcpy(t->peer, host, hostlen + 1);
    BIO_set_data(bio, t);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    return true;
}

} // namespace

bool TLS_Attach(NetTransport *t, int sock, const char *host) noexcept
{
    return Attach(t, sock, nullptr, host);
}

bool TLS_AttachOver(NetTransport *t, NetTransport *below, const char *host) noexcept
{
    return Attach(t, below->sock, below, host);
}

int TLS_Handshake(NetTransport *t) noexcept
{
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(t->ssl);
    if (ret == 1) {
        t->waitevents = 0;
        return 1;
    }
    int err = SSL_get_error(t->ssl, ret);
    if (err == SSL_ERROR_WANT_READ) {
        t->waitevents = POLLIN;
        return 0;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        t->waitevents = POLLOUT;
        return 0;
    }
    LogHandshakeFailure(t, err);
    return -1;
}
