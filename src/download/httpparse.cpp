// The response header's parser: a search for the header's end that goes on
// where the last call stopped, then, once the end has come, one walk over
// the complete header's lines. The lines are read only then, so a header
// that never ends (or is too long) hands out no cookie and no field.
#include "httpparse.h"

#include "sys_number.h"
#include "text.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view STATUS_PREFIX = "HTTP/";

// The first word of [p, end) (leading bytes 1 to 32 skipped, then bytes 33
// to 127) into out (size bytes), cut to fit. False when it was cut.
bool LineWord(const char *p, const char *end, char *out, size_t size)
{
    while (p < end && static_cast<unsigned char>(*p) >= 1 && static_cast<unsigned char>(*p) <= 32)
        p++;
    size_t n = 0;
    while (p < end && static_cast<unsigned char>(*p) > 32 && static_cast<unsigned char>(*p) <= 127) {
        if (n + 1 >= size) {
            out[n] = 0;
            return false;
        }
        out[n++] = *p++;
    }
    out[n] = 0;
    return true;
}

// Largest Content-Length taken: any digit behind 2^62 / 10, as the reader
// has always taken it, so a few numbers just past 2^62 still pass.
constexpr uint64_t HTTP_MAX_LENGTH = (uint64_t(1) << 62) / 10 * 10 + 9;

// A Content-Length value: optional spaces and tabs, decimal digits,
// optional spaces and tabs. -1 for anything else or a number past
// HTTP_MAX_LENGTH.
int64_t ParseLength(std::string_view v)
{
    uint64_t n = 0;
    if (Sys_ParseDecimal(Q_TrimBlanks(v), HTTP_MAX_LENGTH, SYS_NUMBER_WHOLE, &n) != SYS_NUMBER_OK)
        return -1;
    return static_cast<int64_t>(n);
}

// The status line without its line end: "HTTP/", a version, a space, three
// digits, then a space or the end. Stores the code and where the rest behind
// it begins; false when the line is anything else.
bool ParseStatusLine(std::string_view line, int *code, size_t *rest)
{
    if (!Q_PrefixNoCase(line, STATUS_PREFIX))
        return false;
    size_t i = STATUS_PREFIX.size();
    size_t version = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.'))
        i++;
    if (i == version || i >= line.size() || line[i] != ' ')
        return false;
    i++;
    uint64_t n = 0;
    if (line.size() - i < 3 ||
        Sys_ParseDecimal(line.substr(i, 3), 999, SYS_NUMBER_WHOLE, &n) != SYS_NUMBER_OK)
        return false;
    i += 3;
    if (i < line.size() && line[i] != ' ')
        return false;
    *code = static_cast<int>(n);
    *rest = i;
    return true;
}

// The line [begin, nl) without a CR before nl.
std::string_view LineOf(const char *begin, const char *nl)
{
    size_t n = static_cast<size_t>(nl - begin);
    if (n && begin[n - 1] == '\r')
        n--;
    return std::string_view(begin, n);
}

// Readies the fields for a header whose first byte is the front of the
// bytes held. The count of earlier headers' bytes and the last header's
// length and code stay.
void StartHeader(HttpHeader *p)
{
    p->state = HH_PREFIX;
    p->matched = 0;
    p->scanned = 0;
    p->walk = 0;
    p->statuslen = 0;
    p->contentlength = -1;
    p->lengthbad = false;
    p->chunked = false;
    p->gzip = false;
    p->locationfits = true;
    p->contenttype[0] = 0;
    p->location[0] = 0;
    p->retryafter[0] = 0;
    p->validator[0] = 0;
    p->hasrange = false;
    p->etagfrom = 0;
    p->etaglen = 0;
    p->datefrom = 0;
    p->datelen = 0;
}

HttpHeaderResult Settle(HttpHeader *p, HttpHeaderState state, HttpHeaderResult verdict)
{
    p->state = state;
    p->verdict = verdict;
    return verdict;
}

// Searches the bytes behind `scanned` for the header's end: the first LF
// followed by LF or CR LF. Returns the header's length, or 0 when the end
// has not come (all bytes held are searched then).
size_t FindEnd(HttpHeader *p, const char *held, size_t len)
{
    size_t i = p->scanned;
    while (i < len) {
        if (p->state == HH_LINE) {
            auto *nl = static_cast<const char *>(std::memchr(held + i, '\n', len - i));
            if (!nl) {
                i = len;
                break;
            }
            i = static_cast<size_t>(nl - held) + 1;
            p->state = HH_LINESTART;
            continue;
        }
        char ch = held[i++];
        if (ch == '\n') {
            p->scanned = i;
            return i;
        }
        p->state = ch == '\r' && p->state == HH_LINESTART ? HH_LINECR : HH_LINE;
    }
    p->scanned = i;
    return 0;
}

// Bytes a Location keeps as they are: those of the URL set; any other is
// percent-encoded, as browsers do with a Location holding a space or
// non-ASCII bytes, so the address asked for is the whole one sent and the
// request line never carries a control byte.
bool UrlByte(unsigned char ch)
{
    return ch > 32 && ch < 127 && ch != '"' && ch != '<' && ch != '>' && ch != '`';
}

// The Location value v without its trailing blanks, encoded into out (size
// bytes, NUL-ended). False when it does not fit: out then holds the part
// that did, which only the log sees.
bool TakeLocation(std::string_view v, char *out, size_t size)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    size_t n = 0;
    for (char c : v) {
        unsigned char ch = static_cast<unsigned char>(c);
        size_t need = UrlByte(ch) ? 1 : 3;
        if (n + need >= size) {
            out[n] = 0;
            return false;
        }
        if (need == 1) {
            out[n++] = c;
        } else {
            out[n++] = '%';
            out[n++] = HEX[ch >> 4];
            out[n++] = HEX[ch & 15];
        }
    }
    out[n] = 0;
    return true;
}

// One field line, leading spaces and tabs already dropped: its name is all
// up to the colon, in any letter case, and its value follows behind
// optional spaces and tabs. True for a Set-Cookie, whose value is then in
// cookiefrom and cookielen.
bool TakeField(HttpHeader *p, const char *held, std::string_view line)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string_view name = line.substr(0, colon), v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    auto is = [name](std::string_view field) { return Q_EqualNoCase(name, field); };
    if (is("Content-Length")) {
        int64_t n = ParseLength(v);
        if (n < 0 || (p->contentlength != -1 && p->contentlength != n))
            p->lengthbad = true;
        p->contentlength = n;
    } else if (is("Content-Type")) {
        LineWord(v.data(), v.data() + v.size(), p->contenttype, sizeof p->contenttype);
    } else if (is("Location")) {
        p->locationfits = TakeLocation(v, p->location, sizeof p->location);
    } else if (is("Retry-After")) {
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
            v.remove_suffix(1);
        size_t n = std::min(v.size(), sizeof p->retryafter - 1);
        std::memcpy(p->retryafter, v.data(), n);
        p->retryafter[n] = 0;
    } else if (is("Content-Encoding")) {
        if (v.find("gzip") != std::string_view::npos)
            p->gzip = true;
    } else if (is("Transfer-Encoding")) {
        if (v.find("chunked") != std::string_view::npos)
            p->chunked = true;
    } else if (is("ETag")) {
        p->etagfrom = static_cast<size_t>(v.data() - held);
        p->etaglen = v.size();
    } else if (is("Last-Modified")) {
        p->datefrom = static_cast<size_t>(v.data() - held);
        p->datelen = v.size();
    } else if (is("Content-Range")) {
        p->hasrange = HTTPRANGE_ParseContentRange(v, &p->range);
    } else if (is("Set-Cookie")) {
        p->cookiefrom = static_cast<size_t>(v.data() - held);
        p->cookielen = v.size();
        return true;
    }
    return false;
}

// The status line's verdict once every field line is read.
HttpHeaderResult Judge(HttpHeader *p, const char *held)
{
    int code = 0;
    size_t rest = 0;
    std::string_view status(held, p->statuslen);
    if (!ParseStatusLine(status, &code, &rest))
        return Settle(p, HH_FAILED, HR_MALFORMED);
    p->code = code;
    p->restfrom = rest;
    p->restlen = p->statuslen - rest;
    LineWord(held + rest, held + p->statuslen, p->reason, sizeof p->reason);
    if (code == 100) {
        StartHeader(p);
        return HR_INTERIM;
    }
    HTTPRANGE_Validator(std::string_view(held + p->etagfrom, p->etaglen),
                        std::string_view(held + p->datefrom, p->datelen), p->validator,
                        sizeof p->validator);
    if (p->chunked)
        p->contentlength = -1; // chunked coding decides the length
    else if (p->lengthbad)
        return Settle(p, HH_DONE, HR_BADLENGTH);
    return Settle(p, HH_DONE, HR_FINAL);
}

// Reads the complete header's lines out from `walk`, stopping at each
// Set-Cookie.
HttpHeaderResult ReadOut(HttpHeader *p, const char *held)
{
    const char *end = held + p->length;
    while (p->walk < p->length) {
        const char *at = held + p->walk;
        auto *nl = static_cast<const char *>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        std::string_view line = LineOf(at, nl);
        bool first = p->walk == 0;
        p->walk = static_cast<size_t>(nl - held) + 1;
        if (first) {
            p->statuslen = line.size();
            continue;
        }
        while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
            line.remove_prefix(1);
        if (TakeField(p, held, line))
            return HR_COOKIE;
    }
    return Judge(p, held);
}

} // namespace

void HTTPPARSE_Begin(HttpHeader *p) noexcept
{
    p->headerbytes = 0;
    p->length = 0;
    p->code = 0;
    StartHeader(p);
}

HttpHeaderResult HTTPPARSE_Feed(HttpHeader *p, const char *held, size_t len) noexcept
{
    switch (p->state) {
    case HH_DONE:
    case HH_FAILED:
        return p->verdict;
    case HH_RAW:
        return HR_RAW;
    case HH_FIELDS:
        return ReadOut(p, held);
    case HH_PREFIX:
        for (; p->matched < STATUS_PREFIX.size(); p->matched++) {
            if (p->matched >= len)
                return HR_MORE; // could still begin "HTTP/"
            if (!Q_EqualNoCase(std::string_view(held + p->matched, 1),
                               STATUS_PREFIX.substr(p->matched, 1)))
                return Settle(p, HH_RAW, HR_RAW);
        }
        p->scanned = STATUS_PREFIX.size();
        p->state = HH_LINE;
        break;
    case HH_LINE:
    case HH_LINESTART:
    case HH_LINECR:
        break;
    }
    size_t end = FindEnd(p, held, len);
    if (p->headerbytes + (end ? end : len) > HTTP_MAX_HEADER_BYTES)
        return Settle(p, HH_FAILED, HR_TOOLONG);
    if (!end)
        return HR_MORE;
    p->length = end;
    p->headerbytes += end;
    p->state = HH_FIELDS;
    return ReadOut(p, held);
}
