// Range requests and their answers as texts: the Content-Range forms taken
// and refused, the validator an If-Range carries, and the request lines.
#include "httprange.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each text goes to the parser with a record already filled with marker values, so the test can
// tell fields that were written from fields left alone. A taken value must overwrite them with the
// row's numbers; a refused one must change nothing, so a caller can keep using what the record
// held.
TEST(HttpRange, ContentRangeFormsTakenAndRefused)
{
    constexpr uint64_t U = HTTP_RANGE_UNKNOWN;
    // In refused rows the flag and the numbers are fillers that nothing compares, since the loop
    // moves on first.
    const struct {
        const char *value;
        bool ok;
        bool unsatisfied;
        uint64_t first, last, total;
    } cases[] = {
        {"bytes 100-199/200", true, false, 100, 199, 200},
        {" \tbytes 0-0/1 \t", true, false, 0, 0, 1},
        {"BYTES 5-9/10", true, false, 5, 9, 10},
        {"bytes 5-9/*", true, false, 5, 9, U},
        {"bytes */200", true, true, 0, 0, 200},
        {"bytes 4611686018427387903-4611686018427387903/4611686018427387904", true, false,
         4611686018427387903ull, 4611686018427387903ull, 4611686018427387904ull},
        {"bytes 100-199/199", false, false, 0, 0, 0},          // the last byte past the end
        {"bytes 199-100/200", false, false, 0, 0, 0},          // backwards
        {"bytes 100-/200", false, false, 0, 0, 0},             // no last byte
        {"bytes -100/200", false, false, 0, 0, 0},             // a suffix is a request form only
        {"bytes 100-199", false, false, 0, 0, 0},              // no total
        {"bytes 100-199/200 extra", false, false, 0, 0, 0},
        {"bytes  100-199/200", false, false, 0, 0, 0},         // two spaces
        {"bytes=100-199/200", false, false, 0, 0, 0},          // the request's form
        {"items 0-1/2", false, false, 0, 0, 0},
        {"bytes */*", false, false, 0, 0, 0},
        {"bytes 1-2/+3", false, false, 0, 0, 0},
        {"bytes 0x1-2/3", false, false, 0, 0, 0},
        {"bytes 0-1/4611686018427387905", false, false, 0, 0, 0}, // past 2^62
        {"bytes */20333333333333333333", false, false, 0, 0, 0},  // would wrap 64 bits
        {"bytes */000000000000000000000000200", true, true, 0, 0, 200}, // zeros lead
        {"", false, false, 0, 0, 0},
        {"bytes", false, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // No taken row expects a 7, so a number the parser forgot to store shows up. The flag
        // starts as true, so an ordinary range must also clear it.
        HttpContentRange r{true, 7, 7, 7};
        EXPECT_EQ(HTTPRANGE_ParseContentRange(c.value, &r), c.ok) << "\"" << c.value << "\"";
        if (!c.ok) {
            EXPECT_TRUE(r.unsatisfied && r.first == 7 && r.last == 7 && r.total == 7)
                << "\"" << c.value << "\": a refusal leaves the record as it was";
            continue;
        }
        EXPECT_EQ(r.unsatisfied, c.unsatisfied) << c.value;
        if (!c.unsatisfied) {
            EXPECT_EQ(r.first, c.first) << c.value;
            EXPECT_EQ(r.last, c.last) << c.value;
        }
        EXPECT_EQ(r.total, c.total) << c.value;
    }
}

// An ETag counts only when it is quoted, strong and free of odd bytes, because a weak one does not
// promise identical bytes and so cannot vouch for joining two parts. Otherwise the date is tried,
// and with no usable date there is no validator. Blanks around either value are trimmed.
TEST(HttpRange, TheValidatorIsAStrongETagElseTheDate)
{
    const std::string date = "Mon, 21 Dec 2026 01:00:00 GMT";
    const struct {
        const char *name;
        std::string etag, lastmodified;
        std::string want; // "" for none
    } cases[] = {
        {"strong ETag", "\"5f-abc\"", date, "\"5f-abc\""},
        {"strong ETag alone", " \"x\" ", "", "\"x\""},
        {"weak ETag: the date", "W/\"5f-abc\"", date, date},
        {"weak ETag alone", "W/\"5f-abc\"", "", ""},
        {"unquoted ETag: the date", "abc", date, date},
        {"a lone quote", "\"", date, date},
        {"date alone", "", "  " + date + "\t", date},
        {"neither", "", "", ""},
        {"a control byte in the ETag", "\"a\rb\"", date, date},
        {"a control byte in the date", "", "Mon,\x01 21", ""},
        {"a byte above 126", "\"caf\xc3\xa9\"", "", ""},
        {"longest ETag used", "\"" + std::string(HTTP_MAX_VALIDATOR - 2, 'e') + "\"", "",
         "\"" + std::string(HTTP_MAX_VALIDATOR - 2, 'e') + "\""},
        {"ETag too long: the date", "\"" + std::string(HTTP_MAX_VALIDATOR - 1, 'e') + "\"", date,
         date},
    };
    // At the length limit, two quotes and HTTP_MAX_VALIDATOR - 2 letters make exactly
    // HTTP_MAX_VALIDATOR characters and are used; one letter more and the date takes over.
    for (const auto &c : cases) {
        // The extra byte is for the NUL after the longest validator. Starting from "stale" proves
        // that a result of none empties the buffer and does not leave old text in it.
        char out[HTTP_MAX_VALIDATOR + 1] = "stale";
        EXPECT_EQ(HTTPRANGE_Validator(c.etag, c.lastmodified, out, sizeof out), !c.want.empty())
            << c.name;
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
    // The quoted text has 6 characters and needs 7 bytes with its NUL. It must be refused and the
    // buffer emptied, not cut short, since a shortened validator would match nothing.
    char small[4] = "abc";
    EXPECT_FALSE(HTTPRANGE_Validator("\"long\"", "", small, sizeof small)) << "does not fit";
    EXPECT_STREQ(small, "");
}

// The result is the length written without the NUL, or 0 with an empty buffer when there is
// nothing to ask or the lines do not fit. Half a request line must never come out.
TEST(HttpRange, RequestLinesAskForTheRest)
{
    // These two lines are 20 and 15 characters, 35 in all, so a size of 36 takes them and 35 does
    // not.
    const std::string both = "Range: bytes=1000-\r\nIf-Range: \"v\"\r\n";
    // The offset 4294967296 is 2^32 and would come out as 0 if it passed through 32 bits. That row
    // also shows that a null validator acts like an empty one: the Range line goes alone.
    const struct {
        uint64_t from;
        const char *validator;
        size_t size;
        std::string want; // "" for none
    } cases[] = {
        {1000, "\"v\"", 128, both},
        {1000, "\"v\"", both.size() + 1, both},       // just fits with its NUL
        {1000, "\"v\"", both.size(), ""},             // one short
        {1, "", 128, "Range: bytes=1-\r\n"},
        {4294967296ull, nullptr, 128, "Range: bytes=4294967296-\r\n"},
        {0, "\"v\"", 128, ""},                        // nothing held: nothing to ask
    };
    for (const auto &c : cases) {
        // The real buffer holds 128 bytes while the function is told c.size, so no row may claim
        // more than 128.
        char out[128] = "stale";
        EXPECT_EQ(HTTPRANGE_RequestLines(c.from, c.validator, out, c.size), c.want.size())
            << c.from << " " << c.size;
        EXPECT_EQ(std::string(out), c.want) << c.from << " " << c.size;
    }
}

} // namespace
