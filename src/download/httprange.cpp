// Range requests and Content-Range answers.
#include "httprange.h"

#include "sys_number.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace {

// Decimal digits at the front of v, consumed; false for none or a number
// past the limit.
bool Number(std::string_view &v, uint64_t *out)
{
    size_t digits = 0;
    if (Sys_ParseDecimal(v, HTTP_MAX_RANGE_NUMBER, SYS_NUMBER_PREFIX, out, &digits) !=
        SYS_NUMBER_OK)
        return false;
    v.remove_prefix(digits);
    return true;
}

bool Take(std::string_view &v, char c)
{
    if (v.empty() || v.front() != c)
        return false;
    v.remove_prefix(1);
    return true;
}

// Printable ASCII and spaces only: the text goes into a request line as it is.
bool Printable(std::string_view v)
{
    for (char c : v)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            return false;
    return !v.empty() && v.size() <= HTTP_MAX_VALIDATOR;
}

} // namespace

bool HTTPRANGE_ParseContentRange(std::string_view value, HttpContentRange *out) noexcept
{
    std::string_view v = Q_TrimBlanks(value);
    constexpr std::string_view unit = "bytes ";
    if (!Q_PrefixNoCase(v, unit))
        return false;
    v.remove_prefix(unit.size());
    HttpContentRange r{};
    if (Take(v, '*')) {
        r.unsatisfied = true;
        if (!Take(v, '/') || !Number(v, &r.total) || !v.empty())
            return false;
        *out = r;
        return true;
    }
    if (!Number(v, &r.first) || !Take(v, '-') || !Number(v, &r.last) || !Take(v, '/'))
        return false;
    if (Take(v, '*'))
        r.total = HTTP_RANGE_UNKNOWN;
    else if (!Number(v, &r.total))
        return false;
    if (!v.empty() || r.last < r.first || (r.total != HTTP_RANGE_UNKNOWN && r.last >= r.total))
        return false;
    *out = r;
    return true;
}

bool HTTPRANGE_Validator(std::string_view etag, std::string_view lastmodified, char *out,
                         size_t size) noexcept
{
    if (size)
        out[0] = 0;
    etag = Q_TrimBlanks(etag);
    lastmodified = Q_TrimBlanks(lastmodified);
    std::string_view chosen;
    // A weak ETag ("W/...") may not stand in an If-Range: the server would
    // never match it, and the whole file would come each time.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' && Printable(etag))
        chosen = etag;
    else if (Printable(lastmodified))
        chosen = lastmodified;
    if (chosen.empty() || chosen.size() >= size)
        return false;
    std::memcpy(out, chosen.data(), chosen.size());
    out[chosen.size()] = 0;
    return true;
}

size_t HTTPRANGE_RequestLines(uint64_t from, const char *validator, char *out,
                              size_t size) noexcept
{
    if (!size)
        return 0;
    out[0] = 0;
    if (from == 0)
        return 0;
    int n = validator && validator[0]
                ? std::snprintf(out, size, "Range: bytes=%llu-\r\nIf-Range: %s\r\n",
                                static_cast<unsigned long long>(from), validator)
                : std::snprintf(out, size, "Range: bytes=%llu-\r\n",
                                static_cast<unsigned long long>(from));
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        out[0] = 0;
        return 0;
    }
    return static_cast<size_t>(n);
}
