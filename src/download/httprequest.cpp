// The HTTP request: built into the connection's buffer, then sent.
#include "httprequest.h"

#include "cookies.h"
#include "httppolicy.h"
#include "httprange.h"
#include "sys_clock.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

namespace {

// The Cookie line's room: the jar's cookies for the server, up to 8 KiB, as
// much as common servers take in one header line.
constexpr size_t HTTP_COOKIE_LINE = 8192;
// What a POST's header adds to its variable texts: the request line's words,
// the names of Host, Content-Length, Content-Type, Connection and
// User-Agent with their values but the server's and the type's, the line
// ends and the NUL, with room to spare.
constexpr size_t HTTP_POST_FIXED = 1024;
// What the Range and If-Range lines add to the validator: their names, the
// "bytes=" and the byte number (20 digits at most), the line ends and the NUL.
constexpr size_t HTTP_RANGE_EXTRA = 64;

} // namespace

bool HTTPREQUEST_Build(DlRecord *dl, HttpConnection *c, const char *target,
                       const char *extra) noexcept
{
    char cookie[HTTP_COOKIE_LINE];
    Cookie_Regurgitate(c->server, c->cookiescope, cookie, sizeof cookie);
    if (dl->postdata) {
        size_t postlen = dl->postlen > 0 ? static_cast<size_t>(dl->postlen) : 0;
        size_t size = std::strlen(target) + std::strlen(c->server) + std::strlen(extra) +
                      std::strlen(cookie) + std::strlen(dl->postmimetype) + postlen + HTTP_POST_FIXED;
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
        char range[HTTP_MAX_VALIDATOR + HTTP_RANGE_EXTRA] = "";
        c->resumefrom = 0;
        if (const VfsResume *r = HTTP_Resumable(dl)) {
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

int HTTPREQUEST_SendStep(DlRecord *dl, HttpConnection *c) noexcept
{
    long n = c->transport.ops->Write(&c->transport, c->buffer, c->bufferlen);
    if (n == NT_AGAIN)
        return HTTP_Idle(c) ? 1 : HTTPPOLICY_Lost(dl, c);
    if (n < 0)
        return HTTPPOLICY_Lost(dl, c);
    HTTP_Consume(c, static_cast<size_t>(n));
    c->lastactivity = Sys_NowMs();
    if (!c->bufferlen)
        c->state = HS_HEADER;
    return 1;
}
