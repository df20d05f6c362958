// The response header's parser and the chunked decoder without a socket:
// each row's bytes are given whole, cut in two at every position, and one
// byte at a time, and every way must come to the row's outcome.
#include "httpchunked.h"
#include "httpparse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Rows longer than this are cut at every 997th position and at the last
// few, so the long limit rows stay quick under the sanitizers.
constexpr size_t EVERY_CUT_UP_TO = 2048;

// The cuts a row is tried with: each a list of pieces that make up bytes.
std::vector<std::vector<std::string>> Splits(const std::string &bytes)
{
    // For n bytes this gives n + 1 cuts in two and then the bytewise list: "ab" gives ""+"ab",
    // "a"+"b", "ab"+"" and once more "a"+"b". The cuts at both ends hand the parser all the bytes
    // in one call and an empty piece in the other, so a call without new bytes is tried as well.
    std::vector<std::vector<std::string>> out;
    size_t n = bytes.size();
    for (size_t k = 0; k <= n; k++) {
        // With 3000 bytes the cuts kept are 0, 997, 1994 and 2991 and then 2997 to 3000. The last
        // ones matter because the closing line ends usually sit there.
        if (n > EVERY_CUT_UP_TO && k % 997 != 0 && k + 3 < n)
            continue;
        out.push_back({bytes.substr(0, k), bytes.substr(k)});
    }
    // An empty row leaves this list empty, so nothing is fed at all and the driver's starting
    // state has to match the outcome.
    std::vector<std::string> bytewise;
    for (char c : bytes)
        bytewise.emplace_back(1, c);
    out.push_back(bytewise);
    return out;
}

std::string Where(const std::vector<std::string> &pieces)
{
    // Two bytes fed one at a time are two pieces as well and read as "cut at 1", which names the
    // very same pieces.
    if (pieces.size() == 2)
        return "cut at " + std::to_string(pieces[0].size());
    return "one byte at a time";
}

// Line ends and other control bytes made visible; long texts by their size.
std::string Shown(std::string_view s)
{
    // Texts over 40 bytes are compared by their size alone, so an outcome such as "<12288 bytes>"
    // says nothing about the content. Rows that care about the bytes must stay at 40 or below.
    if (s.size() > 40)
        return "<" + std::to_string(s.size()) + " bytes>";
    std::string out;
    // Just CR and LF are rewritten; a NUL or a high byte goes through as it is. A row that expects
    // a NUL therefore needs an s literal, since a plain one would end there.
    for (char c : s) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// ---- the header ----

constexpr const char *HEAD_RESULTS[] = {"MORE",      "RAW",     "TOOLONG",   "COOKIE",
                                        "MALFORMED", "INTERIM", "BADLENGTH", "FINAL"};

// The connection's side: holds what came, hands each cookie on, drops each
// interim header, and stops at any other result.
struct HeadDriver {
    HttpHeader h;
    // Begins at the first byte of the current header and grows with each piece. The offsets that
    // the parser reports are counted from its start.
    std::string held;
    std::vector<std::string> cookies;
    int interims = 0;
    // The result at which the latest Give stopped, so never HR_COOKIE or HR_INTERIM, which the
    // loop deals with. Before the first piece it is HR_MORE, which is what an empty row expects.
    HttpHeaderResult last = HR_MORE;

    HeadDriver() { HTTPPARSE_Begin(&h); }
    // One piece can bring several results, so the loop calls the parser until it gets something
    // other than a cookie or an interim header. For a header with two cookies that is HR_COOKIE,
    // HR_COOKIE, HR_FINAL, with the same held bytes passed each time.
    void Give(const std::string &piece)
    {
        held += piece;
        for (;;) {
            // The parser gets the held bytes from the header's start and not just the new piece;
            // how far it has come is kept in h between calls.
            HttpHeaderResult r = HTTPPARSE_Feed(&h, held.data(), held.size());
            if (r == HR_COOKIE) {
                // Copied out at once, as the two offsets belong to this result and the next call
                // may set them anew.
                cookies.push_back(held.substr(h.cookiefrom, h.cookielen));
            } else if (r == HR_INTERIM) {
                interims++;
                // Removes just the interim header, so the next response begins at offset 0.
                // Whatever came behind it in the same piece is parsed by the loop's next turn;
                // with nothing left that turn gives HR_MORE.
                held.erase(0, h.length);
            } else {
                last = r;
                return;
            }
        }
    }
    // What it came to, in the rows' words.
    std::string Summary() const
    {
        // The result's number is the index, so HEAD_RESULTS has to list its names in the order of
        // the HttpHeaderResult values. A value added in the middle without its name would shift
        // the ones behind it.
        std::string s = HEAD_RESULTS[last];
        // The fields are shown just for a header that was read to its end with a valid status
        // line. Other results give their name alone, plus the cookies and interims counted so far.
        if (last == HR_FINAL || last == HR_BADLENGTH) {
            s += " " + std::to_string(h.code);
            // -1 stands for no length. A bad length can still show a number, because the last
            // readable value stays: 3 followed by 4 gives "BADLENGTH 200 length=4".
            if (h.contentlength != -1)
                s += " length=" + std::to_string(h.contentlength);
            if (h.chunked)
                s += " chunked";
            if (h.gzip)
                s += " gzip";
            if (h.contenttype[0])
                s += " type=" + Shown(h.contenttype);
            if (h.location[0])
                s += " location=" + Shown(h.location);
            if (!h.locationfits)
                s += " cut";
        }
        // Outside the block above because cookies are handed on before the header's own result is
        // known; a malformed status line still gives "MALFORMED cookies=[a=1]".
        if (!cookies.empty()) {
            s += " cookies=[";
            for (size_t i = 0; i < cookies.size(); i++)
                s += (i ? "|" : "") + Shown(cookies[i]);
            s += "]";
        }
        if (interims)
            s += " interim=" + std::to_string(interims);
        // What lies behind the header's length is the body. "body=" appears even when nothing
        // follows, so the rows must write it then too.
        if (last == HR_FINAL)
            s += " body=" + Shown(std::string_view(held).substr(h.length));
        return s;
    }
};

struct HeadCase {
    const char *name;
    std::string bytes;
    std::string outcome; // the driver's summary
};

// A header line of filler that makes `line` exactly `size` bytes with its CR LF.
std::string FillerLine(size_t size)
{
    // The name with its colon and blank takes 8 bytes and the CR LF 2, hence the 10. A size below
    // that would wrap the unsigned subtraction and ask for an impossibly long string.
    return "X-Fill: " + std::string(size - 10, 'f') + "\r\n";
}

std::vector<HeadCase> HeadCases()
{
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string cont = "HTTP/1.1 100 Continue\r\n";
    // The limit is spent across interim and final headers together: 40000 bytes for the 100 and
    // max - 40000 for the 200 just fit, and one byte more is refused. Bytes behind the final
    // header don't count, so a body of three times the limit passes.
    const size_t max = HTTP_MAX_HEADER_BYTES;
    // Headers of exactly n bytes: a status line, filler, the empty line.
    auto sized = [](const std::string &status, size_t n) {
        // The filler line gets what the status line and the closing CR LF leave. For the 17 bytes
        // of ok and n = 65536 that is a line of 65517 bytes, and 17 + 65517 + 2 is n again.
        return status + FillerLine(n - status.size() - 2) + "\r\n";
    };
    // Locations are cut at 1023 characters after encoding, and an encoded byte goes in whole or
    // not at all: behind 1021 plain characters "%C3" would make 1024, so just the 1021 stay and
    // the value is marked as cut. For the status codes, 100 alone is dropped as interim; 101 and
    // 103 end the parse, and a response behind them counts as body.
    return {
        // How a header ends.
        {"CrLfLines", ok + "Content-Length: 5\r\n\r\nhello", "FINAL 200 length=5 body=hello"},
        {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
         "FINAL 200 length=5 body=hello"},
        {"MixedLineEnds", "HTTP/1.1 200 OK\nContent-Length: 5\r\n\nhello",
         "FINAL 200 length=5 body=hello"},
        {"LfCrLfEnds", "HTTP/1.1 200 OK\n\r\nxy", "FINAL 200 body=xy"},
        {"CrCrIsNoEnd", ok + "\r\rX-A: b\r\n\r\nxy", "FINAL 200 body=xy"},
        {"BodyLooksLikeAHeader", ok + "\r\nHTTP/1.1 404 No\r\n\r\n",
         "FINAL 200 body=HTTP/1.1 404 No\\r\\n\\r\\n"},
        {"NoEndYet", ok + "Content-Length: 5\r\n", "MORE"},
        {"NoEndYetBehindCr", ok + "\r", "MORE"},
        {"Empty", "", "MORE"},

        // The reply's first bytes.
        {"StatusInAnyCase", "hTtP/1.0 200 ok\r\n\r\n", "FINAL 200 body="},
        {"PrefixAloneWaits", "HTTP", "MORE"},
        {"RawReply", "hello world", "RAW"},
        {"RawAtFirstByte", "Xttp/1.1 200 OK\r\n\r\n", "RAW"},
        {"RawAtSecondByte", "HXTP/1.1 200 OK\r\n\r\n", "RAW"},
        {"RawAtThirdByte", "HTxP/", "RAW"},
        {"RawAtFourthByte", "HTTx/", "RAW"},
        {"RawAtFifthByte", "HTTPS 200 OK\r\n\r\n", "RAW"},
        {"RawWithNulByte", "HT\0P/1.1 200 OK\r\n\r\n"s, "RAW"},

        // The status line.
        {"NoReason", "HTTP/1.0 200\r\n\r\n", "FINAL 200 body="},
        {"NoCode", "HTTP/1.1\r\n\r\n200 body", "MALFORMED"},
        {"TwoDigitCode", "HTTP/1.1 20 OK\r\n\r\n", "MALFORMED"},
        {"FourDigitCode", "HTTP/1.1 2000 OK\r\n\r\n", "MALFORMED"},
        {"NoVersion", "HTTP/ 200 OK\r\n\r\n", "MALFORMED"},
        {"LetterInVersion", "HTTP/1.x 200 OK\r\n\r\n", "MALFORMED"},
        {"TwoSpacesBeforeCode", "HTTP/1.1  200 OK\r\n\r\n", "MALFORMED"},
        {"TabBehindCode", "HTTP/1.1 200\tOK\r\n\r\n", "MALFORMED"},
        {"MalformedHeaderStillHandsItsCookies", "HTTP/1.1 abc\r\nSet-Cookie: a=1\r\n\r\n",
         "MALFORMED cookies=[a=1]"},
        {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "FINAL 404 length=0 body="},

        // Interim responses: only 100.
        {"ContinueThenOk", cont + "\r\n" + ok + "Content-Length: 2\r\n\r\nok",
         "FINAL 200 length=2 interim=1 body=ok"},
        {"TwoContinues", cont + "\r\n" + cont + "\r\n" + ok + "\r\nok",
         "FINAL 200 interim=2 body=ok"},
        {"ContinueThenPartOfTheNext", cont + "\r\nHTTP/1.1 2", "MORE interim=1"},
        {"ContinueThenRaw", cont + "\r\nhello", "RAW interim=1"},
        {"ContinueFieldsDoNotCarryOver",
         cont + "Content-Length: x\r\nTransfer-Encoding: chunked\r\nContent-Type: a/b\r\n\r\n" + ok +
             "\r\n",
         "FINAL 200 interim=1 body="},
        {"ContinueHandsItsCookies", cont + "Set-Cookie: a=1\r\n\r\nHTTP/1.1 204 None\r\n\r\n",
         "FINAL 204 cookies=[a=1] interim=1 body="},
        {"SwitchingIsFinal", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "FINAL 101 body="},
        {"EarlyHintsIsFinal", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok + "\r\n",
         "FINAL 103 body=HTTP/1.1 200 OK\\r\\n\\r\\n"},

        // Content-Length.
        {"LengthWithSpacesAndTabs", ok + "Content-Length:  \t42 \t\r\n\r\n", "FINAL 200 length=42 body="},
        {"NamesInAnyCaseBehindSpaces", ok + " \tcontent-LENGTH: 7\r\n\r\n", "FINAL 200 length=7 body="},
        {"SameLengthTwice", ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n",
         "FINAL 200 length=3 body="},
        {"DifferingLengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", "BADLENGTH 200 length=4"},
        {"BadThenGoodLength", ok + "Content-Length: x\r\nContent-Length: 5\r\n\r\n", "BADLENGTH 200 length=5"},
        {"NegativeLength", ok + "Content-Length: -1\r\n\r\n", "BADLENGTH 200"},
        {"PlusSign", ok + "Content-Length: +5\r\n\r\n", "BADLENGTH 200"},
        {"DigitsThenLetters", ok + "Content-Length: 12abc\r\n\r\n", "BADLENGTH 200"},
        {"EmptyLength", ok + "Content-Length: \r\n\r\n", "BADLENGTH 200"},
        {"LengthOfTwoToThe62", ok + "Content-Length: 4611686018427387904\r\n\r\n",
         "FINAL 200 length=4611686018427387904 body="},
        {"LengthPastTwoToThe62", ok + "Content-Length: 46116860184273879040\r\n\r\n", "BADLENGTH 200"},
        {"BadLengthOnANotFound", "HTTP/1.1 404 No\r\nContent-Length: x\r\n\r\n", "BADLENGTH 404"},

        // Transfer-Encoding and Content-Encoding: words found anywhere, in that case.
        {"ChunkedOverridesALength",
         ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", "FINAL 200 chunked body=5\\r\\n"},
        {"ChunkedOverridesABadLength", ok + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "FINAL 200 chunked body="},
        {"ChunkedInAList", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", "FINAL 200 chunked body="},
        {"ChunkedInCapitalsIsNotChunked", ok + "Transfer-Encoding: Chunked\r\n\r\n", "FINAL 200 body="},
        {"Gzip", ok + "Content-Encoding: x-gzip\r\n\r\n", "FINAL 200 gzip body="},
        {"IdentityEncoding", ok + "Content-Encoding: identity\r\n\r\n", "FINAL 200 body="},

        // Content-Type and Location: the first word.
        {"ContentTypeFirstWord", ok + "Content-Type: text/plain; charset=x\r\n\r\n",
         "FINAL 200 type=text/plain; body="},
        {"ContentTypeWithoutSpace", ok + "Content-Type:text/html\r\n\r\n", "FINAL 200 type=text/html body="},
        {"LastContentTypeWins", ok + "Content-Type: a/b\r\nContent-Type: c/d\r\n\r\n",
         "FINAL 200 type=c/d body="},
        {"ContentTypeCutAt255", ok + "Content-Type: " + std::string(300, 't') + "\r\n\r\n",
         "FINAL 200 type=<255 bytes> body="},
        {"Location", "HTTP/1.1 302 Found\r\nLocation:   http://h/x more\r\n\r\n",
         "FINAL 302 location=http://h/x%20more body="},
        {"LocationOf1023Fits", "HTTP/1.1 302 Found\r\nLocation: " + std::string(1023, 'l') + "\r\n\r\n",
         "FINAL 302 location=<1023 bytes> body="},
        {"LocationOf1024IsCut", "HTTP/1.1 302 Found\r\nLocation: " + std::string(1024, 'l') + "\r\n\r\n",
         "FINAL 302 location=<1023 bytes> cut body="},

        // A field's name ends at its colon; blanks before the value are optional.
        {"LengthWithoutBlank", ok + "Content-Length:5\r\n\r\nabc", "FINAL 200 length=5 body=abc"},
        {"LengthBehindATab", ok + "Content-Length:\t5\r\n\r\n", "FINAL 200 length=5 body="},
        {"ChunkedWithoutBlank", ok + "Transfer-Encoding:chunked\r\n\r\n", "FINAL 200 chunked body="},
        {"GzipWithoutBlank", ok + "content-encoding:gzip\r\n\r\n", "FINAL 200 gzip body="},
        {"LocationWithoutBlank", "HTTP/1.1 302 Found\r\nLOCATION:http://h/x\r\n\r\n",
         "FINAL 302 location=http://h/x body="},
        {"CookieWithoutBlank", ok + "Set-Cookie:a=1\r\n\r\n", "FINAL 200 cookies=[a=1] body="},
        {"BlankBeforeTheColonIsAnotherName", ok + "Content-Length : 5\r\n\r\n", "FINAL 200 body="},
        {"LongerNameIsAnotherField", ok + "Transfer-Encodings: chunked\r\n\r\n", "FINAL 200 body="},
        {"LineWithoutColonIsNoField", ok + "Transfer-Encoding chunked\r\n\r\n", "FINAL 200 body="},

        // Location: the whole value up to its trailing blanks, bytes outside
        // the URL set percent-encoded; one that does not fit is marked.
        {"LocationWithNonAsciiBytes", "HTTP/1.1 302 Found\r\nLocation: /caf\xc3\xa9/engine\r\n\r\n",
         "FINAL 302 location=/caf%C3%A9/engine body="},
        {"LocationWithASpace", "HTTP/1.1 302 Found\r\nLocation: /v1 beta/engine\r\n\r\n",
         "FINAL 302 location=/v1%20beta/engine body="},
        {"LocationTrailingBlanksCut", "HTTP/1.1 302 Found\r\nLocation: /a \t \r\n\r\n",
         "FINAL 302 location=/a body="},
        {"LocationControlAndQuoteBytes",
         "HTTP/1.1 302 Found\r\nLocation: /a\x01\x7f\r<b>\"`\0?q#f%41\r\n\r\n"s,
         "FINAL 302 location=/a%01%7F%0D%3Cb%3E%22%60%00?q#f%41 body="},
        {"LocationEncodedPastTheLimit",
         "HTTP/1.1 302 Found\r\nLocation: " + std::string(1021, 'l') + "\xc3\xa9\r\n\r\n",
         "FINAL 302 location=<1021 bytes> cut body="},

        // Set-Cookie: each value handed on in order, only from a complete header.
        {"Cookies", ok + "Set-Cookie: a=1\r\nX-A: b\r\nSet-Cookie:  b=2; Path=/\r\n\r\n",
         "FINAL 200 cookies=[a=1|b=2; Path=/] body="},
        {"NoCookieFromAnUnendedHeader", ok + "Set-Cookie: a=1\r\n", "MORE"},

        // The limit: every header's bytes, the interim ones too; body bytes never.
        {"HeaderAtTheLimit", sized(ok, max) + "body", "FINAL 200 body=body"},
        {"HeaderOneOverTheLimit", sized(ok, max + 1) + "body", "TOOLONG"},
        {"UnendedHeaderOverTheLimit", ok + std::string(max, 'x'), "TOOLONG"},
        {"UnendedHeaderAtTheLimit", ok + std::string(max - ok.size(), 'x'), "MORE"},
        {"CookieFromAHeaderTooLongIsNotHanded", ok + "Set-Cookie: a=1\r\n" + sized(ok, max),
         "TOOLONG"},
        {"InterimAndFinalAtTheLimit", sized(cont, 40000) + sized(ok, max - 40000),
         "FINAL 200 interim=1 body="},
        {"InterimAndFinalOverTheLimit", sized(cont, 40000) + sized(ok, max - 40000 + 1),
         "TOOLONG interim=1"},
        {"LongBodyBehindAShortHeader", ok + "\r\n" + std::string(3 * max, 'b'),
         "FINAL 200 body=<196608 bytes>"},
    };
}

// Runs each row through all its splits, so a parser that loses its place between calls shows up as
// an outcome that depends on the cut.
TEST(HttpParse, EveryCutComesToTheSameOutcome)
{
    for (const HeadCase &c : HeadCases()) {
        for (const std::vector<std::string> &pieces : Splits(c.bytes)) {
            // A fresh driver for each split, since both the parser's state and the held bytes
            // carry over from one piece to the next.
            auto d = std::make_unique<HeadDriver>();
            for (const std::string &piece : pieces)
                d->Give(piece);
            // ASSERT ends the test at the first mismatch; the remaining cuts of a broken row would
            // mostly repeat the same message.
            ASSERT_EQ(d->Summary(), c.outcome) << c.name << ", " << Where(pieces);
            // HR_MORE is left out because it isn't an end. For the others the same bytes are
            // offered once more, which must not bring out a cookie a second time.
            if (d->last != HR_MORE) {
                // Sticky: another call gives the same and hands nothing new.
                EXPECT_EQ(HTTPPARSE_Feed(&d->h, d->held.data(), d->held.size()), d->last) << c.name;
            }
        }
    }
}

TEST(HttpParse, StatusLineGivesCodeReasonAndRest)
{
    struct Row {
        const char *line;
        int code;
        const char *reason; // the rest's first word
        const char *rest;   // behind the code, as messages print it
    };
    // The reason begins at the first printable character and ends at the first byte that isn't
    // one: "\x01\x02slow" gives "slow", and "caf\xc3\xa9" gives "caf". The rest keeps the bytes as
    // they came, with the leading blanks, and is therefore checked separately.
    const Row rows[] = {
        {"HTTP/1.1 404 Not Found", 404, "Not", " Not Found"},
        {"HTTP/1.0 200", 200, "", ""},
        {"HTTP/1.1 302  Moved  here", 302, "Moved", "  Moved  here"},
        {"HTTP/1.1 503 \x01\x02slow", 503, "slow", " \x01\x02slow"},
        {"HTTP/1.1 301 caf\xc3\xa9", 301, "caf", " caf\xc3\xa9"},
    };
    for (const Row &r : rows) {
        // With a bare LF there is no CR to drop, and with CR LF the CR must not end up in the
        // rest, so each line is tried with both.
        for (const char *end : {"\r\n\r\n", "\n\n"}) {
            std::string bytes = std::string(r.line) + end;
            HttpHeader h;
            HTTPPARSE_Begin(&h);
            // ASSERT, because the offsets and the code checked below mean something only for a
            // final header.
            ASSERT_EQ(HTTPPARSE_Feed(&h, bytes.data(), bytes.size()), HR_FINAL) << r.line;
            EXPECT_EQ(h.code, r.code) << r.line;
            EXPECT_STREQ(h.reason, r.reason) << r.line;
            EXPECT_EQ(bytes.substr(h.restfrom, h.restlen), r.rest) << r.line;
            // Nothing follows the empty line in these rows, so the header's length has to be all
            // the bytes given.
            EXPECT_EQ(h.length, bytes.size()) << r.line;
        }
    }
}

// ---- chunked bodies ----

constexpr const char *CHUNK_RESULTS[] = {"MORE", "END", "FAILED"};

struct ChunkDriver {
    HttpChunked d;
    std::string body;
    HttpChunkResult last = CR_MORE;

    // The size of the header is handed in because the trailer goes on counting from there towards
    // the same limit.
    explicit ChunkDriver(size_t headerbytes) { HTTPCHUNKED_Begin(&d, headerbytes); }
    // Takes its piece by value: the decoder writes the body over the front of the buffer it is
    // given, and the caller's pieces must stay as they are.
    void Give(std::string piece)
    {
        size_t n = 0;
        last = HTTPCHUNKED_Decode(&d, piece.data(), piece.size(), &n);
        // Decoding in place can only shrink a piece or keep its size. A larger count would make
        // the append below work on bytes that aren't there, so the method returns here on failure.
        ASSERT_LE(n, piece.size());
        // Of the piece "5\r\nhel" the decoder leaves "hel" at the front and n = 3, and the rest of
        // the buffer is no body. A failed call adds nothing.
        if (last != CR_FAILED)
            body.append(piece, 0, n); // decoded in place, at the front
    }
    std::string Summary() const
    {
        // A failure shows its reason and not the body, because how much was decoded before it
        // depends on where the bytes were cut.
        if (last == CR_FAILED)
            return std::string("FAILED ") + HTTPCHUNKED_ErrorText(d.error);
        // Indexed by the result's number like HEAD_RESULTS, so the three names must stay in the
        // order of the HttpChunkResult values.
        std::string s = std::string(CHUNK_RESULTS[last]) + " " + Shown(body);
        // Tells an unfinished body that a close would complete, with the last chunk already seen,
        // from one that a close would cut short.
        if (last == CR_MORE && HTTPCHUNKED_Complete(&d, true))
            s += " (complete at a close)";
        return s;
    }
};

struct ChunkCase {
    const char *name;
    std::string bytes;
    std::string outcome;
    size_t headerbytes = 0; // what the response's header took
};

// Counts n down, so zero or a negative count gives an empty string.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

std::vector<ChunkCase> ChunkCases()
{
    const size_t max = HTTP_MAX_HEADER_BYTES;
    // One short of 4096, so that the rows can build size lines around that limit. substr(2) + "5"
    // is 4094 digits, and the CR LF makes 4096, which passes; substr(1) + "5" comes to 4097 and
    // fails. With a bare LF the digits count alone, so all the zeros and "5" make 4096 and pass.
    const std::string zeros(4095, '0');
    // The padding allowance is 4096 plus the body bytes so far. In ExtensionAtTheAllowance the
    // first line spends 1 + 4092 = 4093 and the second 1 + 3 = 4, which is 4097 against 4096 + 1,
    // just enough; one more x fails. The row with six CRs spends five, as the sixth ends the line,
    // and 4098 is too much. Digits count from the ninth on, so three sizes of 2001 digits spend 3
    // * 1993 = 5979 and fail as well.
    return {
        {"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "END hello world"},
        {"BareLineFeeds", "5\nhello\n0\n\n", "END hello"},
        {"CrLfAndLfMixed", "5\r\nhello\n6\n world\r\n0\n\r\n", "END hello world"},
        {"Extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", "END hello"},
        {"SpaceBehindTheSize", "5 \r\nhello\r\n0\r\n\r\n", "END hello"},
        {"CrsInsideTheSizeLine", "5\r\r\r\nhello\r\n0\r\n\r\n", "END hello"},
        {"HexInBothCases", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
         "END 0123456789abcdefghijk"},
        {"LeadingZeros", "0005\r\nhello\r\n000\r\n\r\n", "END hello"},
        {"DataThatLooksLikeFraming", "c\r\n0\r\n\r\nHTTP/1.\r\n0\r\n\r\n", "END 0\\r\\n\\r\\nHTTP/1."},
        {"NulAndHighBytes", "3\r\n\0\xff\x80\r\n0\r\n\r\n"s, "END \0\xff\x80"s},
        {"OneByteChunks", "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n", "END abc"},
        {"TrailerSkipped", "5\r\nhello\r\n0\r\nDate: x\r\nX-A: b\r\n\r\n", "END hello"},
        {"TrailerLineBeginningWithCr", "0\r\n\rX\n\n", "END "},
        {"BytesBehindTheEndDropped", "2\r\nab\r\n0\r\n\r\ngarbage 5\r\nhello\r\n", "END ab"},
        {"OnlyTheLastChunk", "0\r\n\r\n", "END "},

        // Where a close leaves it.
        {"Nothing", "", "MORE "},
        {"InsideTheSize", "1", "MORE "},
        {"InsideTheData", "5\r\nhel", "MORE hel"},
        {"BehindTheData", "5\r\nhello", "MORE hello"},
        {"BetweenChunks", "5\r\nhello\r\n", "MORE hello"},
        {"InsideTheLastSizeLine", "5\r\nhello\r\n0", "MORE hello"},
        {"BehindTheLastChunk", "5\r\nhello\r\n0\r\n", "MORE hello (complete at a close)"},
        {"InsideATrailerLine", "0\r\nX-T: a", "MORE  (complete at a close)"},
        {"CrOfTheFinalLine", "0\r\n\r", "MORE  (complete at a close)"},
        {"FourGigabyteChunk", "FFFFFFFF\r\nabc", "MORE abc"},
        {"FourGigabyteChunkWithLeadingZero", "0FFFFFFFF\r\n", "MORE "},

        // Broken bodies.
        {"SizeNotHex", "zz\r\nabc\r\n", "FAILED size line without a size"},
        {"EmptySizeLine", "\r\n5\r\nhello\r\n", "FAILED size line without a size"},
        {"SpaceBeforeTheSize", " 5\r\nhello\r\n", "FAILED size line without a size"},
        {"SecondSizeNotHex", "2\r\nab\r\nx\r\n", "FAILED size line without a size"},
        {"DataLongerThanItsSize", "3\r\nabcdef\r\n0\r\n\r\n",
         "FAILED chunk data not followed by its line end"},
        {"CrCrBehindTheData", "3\r\nabc\r\r\n", "FAILED chunk data not followed by its line end"},
        {"CrThenLetterBehindTheData", "3\r\nabc\rx", "FAILED chunk data not followed by its line end"},
        {"SizePast32Bits", "100000000\r\nabc", "FAILED chunk size past 32 bits"},
        {"SizePast32BitsByOneDigit", "1FFFFFFFF\r\n", "FAILED chunk size past 32 bits"},
        // The line's digits and CR LF count; an LF straight behind the digits does not.
        {"SizeLineOf4094DigitsAndCrLf", zeros.substr(2) + "5\r\nhello\r\n0\r\n\r\n", "END hello"},
        {"SizeLineOf4095DigitsAndCrLf", zeros.substr(1) + "5\r\nhello\r\n0\r\n\r\n",
         "FAILED size line too long"},
        {"SizeLineOf4096DigitsAndLf", zeros + "5\nhello\r\n0\r\n\r\n", "END hello"},
        {"SizeLineOf4097DigitsAndLf", zeros + "05\nhello\r\n0\r\n\r\n", "FAILED size line too long"},
        {"SizeLineOf4096WithAnExtension", "5;" + std::string(4092, 'x') + "\r\nhello\r\n0\r\n\r\n",
         "END hello"},
        {"SizeLineOf4097WithAnExtension", "5;" + std::string(4093, 'x') + "\r\nhello\r\n0\r\n\r\n",
         "FAILED size line too long"},
        {"SizeLineWithoutEnd", "5;" + std::string(5000, 'x'), "FAILED size line too long"},

        // Framing beyond what a size needs (extensions, digits past the eighth)
        // takes at most the body's bytes before it and one size line's length.
        {"ExtensionsWithinTheBody",
         repeat("1000;" + std::string(3000, 'x') + "\r\n" + std::string(4096, 'd') + "\r\n", 3) +
             "0\r\n\r\n",
         "END <12288 bytes>"},
        {"LongExtensionsOnOneByteChunks",
         repeat("1;" + std::string(1500, 'x') + "\r\na\r\n", 3) + "0\r\n\r\n",
         "FAILED chunk extensions longer than the body"},
        {"LeadingZerosOnOneByteChunks", repeat(std::string(2000, '0') + "1\r\na\r\n", 3),
         "FAILED chunk extensions longer than the body"},
        // A CR before the LF is the line's end, not padding.
        {"ExtensionAtTheAllowance", "1;" + std::string(4092, 'x') + "\r\na\r\n1;" +
             std::string(3, 'x') + "\r\na\r\n0\r\n\r\n", "END aa"},
        {"ExtensionOnePastTheAllowance", "1;" + std::string(4092, 'x') + "\r\na\r\n1;" +
             std::string(4, 'x') + "\r\na\r\n0\r\n\r\n",
         "FAILED chunk extensions longer than the body"},
        {"CrsInsideAnExtensionArePadding", "1;" + std::string(4092, 'x') + "\r\na\r\n1\r\r\r\r\r\r\n" +
             "a\r\n0\r\n\r\n", "FAILED chunk extensions longer than the body"},

        // The trailer counts on from the header: each line one byte more than
        // it holds, so "X\r\n" and the final "\r\n" take 6.
        {"TrailerAtTheLimit", "0\r\nX\r\n\r\n", "END ", max - 6},
        {"TrailerOverTheLimit", "0\r\nX\r\n\r\n", "FAILED trailer too long", max - 5},
        {"FinalLineOverTheLimit", "0\r\n\r\n", "FAILED trailer too long", max - 1},
        {"EndlessTrailer", "0\r\n" + std::string(max + 1, 't'), "FAILED trailer too long"},
    };
}

// The same scheme as for the header: each split gets a new decoder, and each must reach the row's
// outcome. Cuts between a CR and its LF or inside a size line are the ones most likely to differ.
TEST(HttpChunked, EveryCutComesToTheSameOutcome)
{
    for (const ChunkCase &c : ChunkCases()) {
        for (const std::vector<std::string> &pieces : Splits(c.bytes)) {
            ChunkDriver d(c.headerbytes);
            for (const std::string &piece : pieces)
                d.Give(piece);
            ASSERT_EQ(d.Summary(), c.outcome) << c.name << ", " << Where(pieces);
            if (d.last != CR_MORE) {
                // Sticky: more bytes decode to nothing and give the same result.
                std::string more = "5\r\nhello\r\n";
                // Starts at 1 so that the check for 0 proves the decoder wrote the count itself,
                // even in a call that does nothing else.
                size_t n = 1;
                EXPECT_EQ(HTTPCHUNKED_Decode(&d.d, more.data(), more.size(), &n), d.last) << c.name;
                EXPECT_EQ(n, 0u) << c.name;
            }
        }
    }
}

// Only a body with its final empty line, or one cut in its trailer by a
// close, is complete.
TEST(HttpChunked, CompleteOnlyAtTheEndOrInTheTrailerAtAClose)
{
    struct Row {
        const char *bytes;
        bool open, closed; // complete with the connection open, and after a close
    };
    // The size line of the zero chunk has to be finished for a close to count as an end:
    // "5\r\nhello\r\n0" is still incomplete, while "0\r\n" is enough. A failed body such as "zz"
    // isn't complete either way.
    const Row rows[] = {
        {"", false, false},
        {"5\r\nhello\r\n", false, false},
        {"5\r\nhello\r\n0", false, false},
        {"0\r\n", false, true},
        {"0\r\nX-A: b", false, true},
        {"0\r\nX-A: b\r\n\r", false, true},
        {"0\r\n\r\n", true, true},
        {"zz", false, false},
    };
    for (const Row &r : rows) {
        HttpChunked d;
        // Zero header bytes leave the whole limit to the trailer, so no row here can fail for its
        // length.
        HTTPCHUNKED_Begin(&d, 0);
        // A writable copy, as the decoder puts its output into the buffer it reads and the row
        // holds a string literal.
        std::string bytes = r.bytes;
        size_t n = 0;
        HTTPCHUNKED_Decode(&d, bytes.data(), bytes.size(), &n);
        // Both questions are put to the same state, one after the other. Asking doesn't change it:
        // ChunkDriver's Summary makes the same call from a const method.
        EXPECT_EQ(HTTPCHUNKED_Complete(&d, false), r.open) << Shown(r.bytes);
        EXPECT_EQ(HTTPCHUNKED_Complete(&d, true), r.closed) << Shown(r.bytes);
    }
}

} // namespace
