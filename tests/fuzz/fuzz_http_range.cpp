// Feeds the byte-range functions arbitrary texts and compares them with
// models of their own: the Content-Range parser with a regular expression
// and the limits checked apart, the validator choice with the rules spelled
// out by character class, and the request lines with the parse of what they
// wrote.
//
// Input: one control byte, then text. Bit 0 of the control byte: the text
// is a Content-Range value; else it is split at its first NUL into an ETag
// and a Last-Modified value. The other bits seed the byte `from` of the
// request lines.
#include "httprange.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

namespace {

// Longest text given to the models; the functions see it whole too.
constexpr size_t MAX_TEXT = 512;

bool Number(const std::string &text, uint64_t *out)
{
    // Leading zeros are digits like any other; what counts is the value.
    std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
    if (digits.size() > 19)
        return false;
    uint64_t n = std::strtoull(digits.c_str(), nullptr, 10);
    if (n > HTTP_MAX_RANGE_NUMBER)
        return false;
    *out = n;
    return true;
}

// The Content-Range grammar as one expression, then the limits.
bool ModelRange(const std::string &text, HttpContentRange *out)
{
    static const std::regex form("[ \t]*[bB][yY][tT][eE][sS] "
                                 "(?:\\*/([0-9]+)|([0-9]+)-([0-9]+)/(\\*|[0-9]+))[ \t]*");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return false;
    HttpContentRange r{};
    if (m[1].matched) {
        r.unsatisfied = true;
        return Number(m[1], &r.total) && (*out = r, true);
    }
    if (!Number(m[2], &r.first) || !Number(m[3], &r.last))
        return false;
    if (m[4] == "*")
        r.total = HTTP_RANGE_UNKNOWN;
    else if (!Number(m[4], &r.total))
        return false;
    if (r.last < r.first || (r.total != HTTP_RANGE_UNKNOWN && r.last >= r.total))
        return false;
    *out = r;
    return true;
}

std::string Trimmed(std::string_view v)
{
    size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
    return a == std::string_view::npos ? "" : std::string(v.substr(a, b - a + 1));
}

bool Usable(const std::string &v)
{
    if (v.empty() || v.size() > HTTP_MAX_VALIDATOR)
        return false;
    for (unsigned char c : v)
        if (c < 32 || c > 126)
            return false;
    return true;
}

std::string ModelValidator(std::string_view etag, std::string_view date)
{
    std::string e = Trimmed(etag), d = Trimmed(date);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"' && Usable(e))
        return e;
    return Usable(d) ? d : "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > MAX_TEXT + 1)
        return 0;
    const unsigned control = data[0];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    if (control & 1) {
        HttpContentRange got{true, 1, 2, 3}, want{true, 1, 2, 3};
        bool ok = HTTPRANGE_ParseContentRange(text, &got);
        bool model = ModelRange(text, &want);
        if (ok != model)
            std::abort();
        if (!ok && !(got.unsatisfied && got.first == 1 && got.last == 2 && got.total == 3))
            std::abort(); // a refusal leaves the record as it was
        if (ok && (got.unsatisfied != want.unsatisfied || got.total != want.total ||
                   (!got.unsatisfied && (got.first != want.first || got.last != want.last))))
            std::abort();
        return 0;
    }

    size_t nul = text.find('\0');
    std::string_view etag(text), date;
    if (nul != std::string::npos) {
        etag = std::string_view(text).substr(0, nul);
        date = std::string_view(text).substr(nul + 1);
    }
    char validator[HTTP_MAX_VALIDATOR + 1];
    bool chosen = HTTPRANGE_Validator(etag, date, validator, sizeof validator);
    std::string want = ModelValidator(etag, date);
    if (chosen != !want.empty() || want != validator)
        std::abort();

    // The lines asked for carry the byte and the validator back unchanged.
    const uint64_t from = uint64_t(control >> 1) * 1000003u;
    char lines[HTTP_MAX_VALIDATOR + 64];
    size_t n = HTTPRANGE_RequestLines(from, validator, lines, sizeof lines);
    std::string expect;
    if (from) {
        expect = "Range: bytes=" + std::to_string(from) + "-\r\n";
        if (validator[0])
            expect += "If-Range: " + std::string(validator) + "\r\n";
    }
    if (n != expect.size() || expect != lines)
        std::abort();
    return 0;
}
