// The HTTP response: the header received and evaluated by its parser
// (httpparse.h) with cookies, interim headers, redirects and the answers to
// a request for the rest (206, 416); the body received, decoded
// (httpchunked.h), delivered into the sink, and its end checked. Worker
// thread.
#ifndef HTTPRESPONSE_H
#define HTTPRESPONSE_H

#include "httpclient.h"

// One step of the header (HS_HEADER): receives, then acts on what the bytes
// held come to. Returns the step's result: nonzero to go on (after a
// redirect with status DS_WAITING and no connection), 0 to end.
int HTTPRESPONSE_HeaderStep(DlRecord *dl, HttpConnection *c) noexcept;

// One step of the body (HS_BODY): receives, delivers, and at the body's end
// settles the download's outcome. Returns the step's result as above.
int HTTPRESPONSE_BodyStep(DlRecord *dl, HttpConnection *c) noexcept;

#endif
