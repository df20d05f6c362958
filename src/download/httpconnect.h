// The HTTP connection and its transport stack: splits the current address,
// chooses the proxy (proxyenv.h), resolves, checks the redirect rule,
// connects without blocking to one of the addresses (transport.h), and opens the transports under the request:
// plain TCP, TLS (tlsconn.h), or TLS over a proxy's tunnel (tunnel.h) over
// TCP. Worker thread (the connection's one thread).
#ifndef HTTPCONNECT_H
#define HTTPCONNECT_H

#include "httpclient.h"

// A new connection: no socket, nothing held, no length known, the rate
// window begun now. Null when memory runs out. The caller frees it (as
// HTTP_Cleanup does).
HttpConnection *HTTPCONNECT_New() noexcept;

// Splits the current address, chooses the proxy, resolves it to every
// address it has and starts the first connect without blocking, and sets the first transport up with the first
// bytes built, on the connection c (fresh, or begun afresh for a try after a
// cut). The outcome is in status, as HTTPDL_Establish says.
void HTTPCONNECT_Connect(DlRecord *dl, HttpConnection *c) noexcept;

// One step of the connects begun without blocking to the addresses
// (NetConnect, transport.h): waits on all of them up to HTTP_STEP_WAIT_MS on
// a worker thread (not at all otherwise), begins the next when due, and
// once one connected makes it the connection's socket; fails them all when
// every one failed or the connect limit passed. Each address tried gets a
// log line. Returns the step's result: nonzero to go on (a cut may have set
// a try up), 0 to end.
int HTTPCONNECT_Step(DlRecord *dl, HttpConnection *c) noexcept;

// One step of opening the transports under the request (HS_OPENING): the
// proxy's tunnel (once open, TLS inside it and the request built), else the
// TLS handshake (once complete, HS_SENDING). Returns the step's result.
int HTTPCONNECT_OpenStep(DlRecord *dl, HttpConnection *c) noexcept;

// Ends the connection's transports, the top one first, and closes its
// socket, if it has them.
void HTTPCONNECT_Close(HttpConnection *c) noexcept;

#endif
