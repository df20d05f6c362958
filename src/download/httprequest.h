// The HTTP request: built into the connection's buffer (GET or POST, the
// cookies from the jar, a Range for the rest a sink holds the start of),
// then sent through the connection's transport. Worker thread.
#ifndef HTTPREQUEST_H
#define HTTPREQUEST_H

#include "httpclient.h"

// Builds the request for target (a path, or through a proxy the whole URL)
// in the connection's buffer, with the header lines in extra (each ending in
// CR LF) behind Host. False when memory cannot be had (nothing logged).
bool HTTPREQUEST_Build(DlRecord *dl, HttpConnection *c, const char *target,
                       const char *extra) noexcept;

// Sends held request bytes; once all are sent the connection reads the
// header (HS_HEADER). Returns the step's result: nonzero to go on (a cut
// may have set a try up), 0 to end.
int HTTPREQUEST_SendStep(DlRecord *dl, HttpConnection *c) noexcept;

#endif
