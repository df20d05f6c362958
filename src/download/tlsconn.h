// TLS for https downloads, as a transport over a connected non-blocking
// socket or over the transport below it (a proxy's tunnel): one client
// context for the process (the system's trust store, so SSL_CERT_FILE and
// SSL_CERT_DIR work as for every OpenSSL program; TLS 1.2 at least; the
// peer's chain and name always verified, no way to switch that off), one
// session per connection, the handshake and every read and write done in
// steps that never block. The socket layer under OpenSSL is our own and
// sends with MSG_NOSIGNAL, so a peer's close never raises SIGPIPE.
//
// Every failure logs one line that begins "HTTP: " and names the host and
// the reason: the certificate's verification error, a handshake refused or
// cut, a TLS version below 1.2 that the server insists on.
#ifndef TLSCONN_H
#define TLSCONN_H

#include "transport.h"

// Initialises OpenSSL once for the process without an exit-time cleanup (a
// host that exits while a download worker runs must not have OpenSSL's state
// freed under that worker). Returns false when OpenSSL does not start. Any
// thread; calls after the first cost an atomic load. Called before each
// download's first step and before the engine file's digest starts, so it
// comes before any first use of libcrypto and nothing registers the
// exit-time cleanup.
// The client context (with the trust store) is made later, at the first
// https connection.
bool TLS_Init() noexcept;

// Sets t up as TLS over sock (connected or still connecting) for host: a
// name is checked against the certificate's names and sent as the server
// name (SNI); an IP literal (IPv6 without brackets) is checked against the
// certificate's IP addresses and no server name is sent. The handshake has
// not begun. Returns false, logged, with t unchanged, when the context or
// the session cannot be had or host is empty or longer than NT_MAX_PEER.
bool TLS_Attach(NetTransport *t, int sock, const char *host) noexcept;

// As TLS_Attach, over the transport below (a proxy's open tunnel) instead of
// a socket of its own: the session's bytes go through below's Read and
// Write. below must outlive t.
bool TLS_AttachOver(NetTransport *t, NetTransport *below, const char *host) noexcept;

// One step of the handshake: 1 once it is complete (then Read and Write
// carry the application's bytes), 0 while it waits for waitevents on the
// socket, -1 when it failed (logged; the caller releases the connection).
int TLS_Handshake(NetTransport *t) noexcept;

// The TLS table of a transport set up by TLS_Attach; its Close frees the
// session (without a closing alert: the connection ends anyway).
extern const NetTransportOps NT_TLS;

#endif
