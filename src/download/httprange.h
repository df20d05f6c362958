// Byte ranges for going on with a cut body: the lines a request adds to ask
// for the rest (Range, If-Range), the validator they carry, and the
// Content-Range of the answer. Pure functions over texts; any thread.
//
// Strictness, on purpose: a Content-Range is taken only in its one unit
// ("bytes", any letter case) with decimal numbers and single spaces where
// the grammar has them; anything else is no range at all, so a server that
// answers in a way we cannot check never has its bytes spliced onto ours.
#ifndef HTTPRANGE_H
#define HTTPRANGE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Longest validator used, in characters: an ETag or an HTTP date is far
// shorter, and one that is longer goes unused rather than cut.
constexpr size_t HTTP_MAX_VALIDATOR = 255;
// Largest number taken from a Content-Range: 2^62, as for Content-Length:
// far past any file, and a sum of two such numbers cannot overflow.
constexpr uint64_t HTTP_MAX_RANGE_NUMBER = uint64_t(1) << 62;
// What a Content-Range gives for an unknown total ("/*").
constexpr uint64_t HTTP_RANGE_UNKNOWN = UINT64_MAX;

// A Content-Range value.
struct HttpContentRange {
    bool unsatisfied; // "bytes */TOTAL": the answer to a range past the end
    uint64_t first;   // first byte the body holds (not set when unsatisfied)
    uint64_t last;    // last byte the body holds, first <= last
    uint64_t total;   // the whole body's length; HTTP_RANGE_UNKNOWN for "*"
};

// Parses a Content-Range value (the text behind "Content-Range:", spaces
// and tabs around it allowed): "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*"
// or "bytes */TOTAL". Returns false, and leaves out as it was, for anything
// else: another unit, LAST below FIRST, a LAST at or past TOTAL, numbers
// past HTTP_MAX_RANGE_NUMBER.
bool HTTPRANGE_ParseContentRange(std::string_view value, HttpContentRange *out) noexcept;

// The validator that an If-Range carries, chosen from the values of the
// response's ETag and Last-Modified fields (each "" when absent, spaces and
// tabs around them allowed): a strong ETag (a quoted text, not "W/") as it
// is, else the Last-Modified date as it is. Writes it into out (size bytes)
// and returns true; returns false with out empty when neither can serve
// (absent, weak, holding a control byte or longer than HTTP_MAX_VALIDATOR).
bool HTTPRANGE_Validator(std::string_view etag, std::string_view lastmodified, char *out,
                         size_t size) noexcept;

// The request lines that ask for the body from byte `from` on: "Range:
// bytes=FROM-" and, with a validator that is not empty, "If-Range: V", each
// ended with CR LF. Writes them into out (size bytes, always ended) and
// returns their length, or 0 with out empty when from is 0 (nothing to ask)
// or they do not fit.
size_t HTTPRANGE_RequestLines(uint64_t from, const char *validator, char *out,
                              size_t size) noexcept;

#endif
