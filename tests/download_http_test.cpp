// The response reader against a scripted server that sends exact bytes with
// exact splits, and the request bytes the client sends.
#include "download_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "httpclient.h"
#include "text.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vyrtest;

namespace {

// OK_CL stops inside the Content-Length line, so a row that uses it must add the digits, the line
// end and the empty line itself. OK_CHUNKED is a finished header, and the first chunk's size line
// goes straight behind it.
constexpr const char *OK_CL = "HTTP/1.1 200 OK\r\nContent-Length: ";
constexpr const char *OK_CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct ExchangeCase {
    const char *name;
    std::vector<std::string> pieces; // each arrives in a receive of its own
    bool close;                      // the server closes after the last piece
    DlStatus status;
    std::string body;                // what the pipe must hold (when DS_DONE)
    // Zero means that the row makes no claim about the code, as for a reply that closes before its
    // header is complete. The test then skips the comparison and does not demand a zero.
    int replycode;
    const char *log;                 // a text the log must hold, or null
    // It stands last so that rows can leave it off. A row that sets it has to spell out log too,
    // because the members are filled by position: BodyExactlyAtTheLimit writes nullptr and then
    // 12.
    uint32_t sizelimit = DL_DEFAULT_SIZELIMIT;
};

// A count of zero gives an empty string. The full size is reserved first, so the appends don't
// reallocate on the way.
std::string Repeat(const std::string &s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++)
        out += s;
    return out;
}

// Gives each byte a chunk of its own and closes with the zero chunk and the empty line: "ab"
// becomes "1\r\na\r\n1\r\nb\r\n0\r\n\r\n". An empty body gives just the closing part.
std::string OneByteChunks(const std::string &body)
{
    std::string out;
    for (char c : body) {
        out += "1\r\n";
        out += c;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::vector<ExchangeCase> Cases()
{
    // Both are made std::string so that the rows can append to them with +, which two plain
    // character pointers don't allow.
    std::string cl = OK_CL;
    std::string ch = OK_CHUNKED;
    // 16 * 8192 = 131072 bytes. LargeBodyInPieces cuts it at 1000 and at 71000, so 1000 bytes come
    // along with the header, then 70000, then the remaining 60072.
    std::string big = Repeat("0123456789abcdef", 8192); // 128 KiB
    // Where a row expects DS_DONE and leaves the connection open, the reader has to find the end
    // by itself, from the length or the final chunk; a close there would hide a reader that waits
    // for more. The limit is inclusive: with 12 allowed, 10 + 2 bytes pass and 10 + 5 fail. For
    // chunked bodies it counts against the data, so one chunk of size a (10 bytes) is already over
    // a limit of 5.
    return {
        {"HeaderInPieces", {"HTTP/1.1 200 OK\r\nCont", "ent-Length: 5\r\n", "\r", "\nhello"}, false,
         DS_DONE, "hello", 200, nullptr},
        {"HeaderStartInSingleBytes", {"H", "T", "T", "P", "/1.1 200 OK\r\n\r\nabc"}, true, DS_DONE,
         "abc", 200, nullptr},
        {"BareLineFeeds", {"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"HeaderAndBodyInOneReceiveConnectionOpen", {cl + "5\r\n\r\nhello"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"MoreBodyThanAnnounced", {cl + "10\r\n\r\n0123456789abcde"}, false, DS_DONE, "0123456789",
         200, nullptr},
        {"ZeroLengthBodyConnectionOpen", {cl + "0\r\n\r\n"}, false, DS_DONE, "", 200, nullptr},
        {"BodyUntilClose", {"HTTP/1.1 200 OK\r\n\r\n", "part one,", " part two"}, true, DS_DONE,
         "part one, part two", 200, nullptr},
        {"CloseBeforeAnnouncedLength", {cl + "10\r\n\r\n01234"}, true, DS_FAILED, "", 200, nullptr},
        {"CloseBeforeHeaderEnd", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, true, DS_FAILED, "",
         0, nullptr},
        {"LargeBodyInPieces", {cl + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 1000),
                               big.substr(1000, 70000), big.substr(71000)},
         false, DS_DONE, big, 200, nullptr},
        {"SetCookieDoesNotStopEvaluation",
         {"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 3\r\n\r\nabcdef"}, false, DS_DONE,
         "abc", 200, nullptr},
        {"SameContentLengthTwice", {cl + "3\r\nContent-Length: 3\r\n\r\nabc"}, false, DS_DONE, "abc",
         200, nullptr},
        {"DifferingContentLengths", {cl + "3\r\nContent-Length: 4\r\n\r\nabcd"}, false, DS_FAILED,
         "", 200, "HTTP: bad Content-Length"},
        {"NegativeContentLength", {cl + "-1\r\n\r\nabc"}, true, DS_FAILED, "", 200,
         "HTTP: bad Content-Length"},
        {"ContentLengthNotANumber", {cl + "12abc\r\n\r\nabc"}, true, DS_FAILED, "", 200,
         "HTTP: bad Content-Length"},
        {"ContentLengthPast64Bits", {cl + "99999999999999999999999\r\n\r\nabc"}, true, DS_FAILED,
         "", 200, "HTTP: bad Content-Length"},
        // 2^31 bytes announced: within the default limit, refused by a smaller one.
        {"AnnouncedLengthOverLimit", {cl + "100\r\n\r\nabc"}, false, DS_FAILED, "", 413,
         "HTTP: request exceeds size limit", 50},
        {"AnnouncedLength2GiBOverLimit", {cl + "2147483649\r\n\r\nabc"}, false, DS_FAILED, "", 413,
         "HTTP: request exceeds size limit"},
        {"ReceivedBytesOverLimit", {"HTTP/1.1 200 OK\r\n\r\n0123456789", "0123456789"}, true,
         DS_FAILED, "", 413, "HTTP: request exceeds size limit", 15},
        // The body arrives in receives of its own, which go straight to the pipe.
        {"ReceivedBytesOverLimitInLaterReceives",
         {"HTTP/1.1 200 OK\r\n\r\n", "0123456789", "01234"}, true, DS_FAILED, "", 413,
         "HTTP: request exceeds size limit", 12},
        {"BodyExactlyAtTheLimit", {"HTTP/1.1 200 OK\r\n\r\n", "0123456789", "01"}, true, DS_DONE,
         "012345678901", 200, nullptr, 12},
        {"ChunkedWithoutBlankBehindTheColon",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}, true,
         DS_DONE, "hello", 200, nullptr},
        {"Gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc"},
         false, DS_FAILED, "", 200, "HTTP: no support for gzipped files"},
        {"OtherEncodingDelivered",
         {"HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc"}, false,
         DS_DONE, "abc", 200, nullptr},
        {"RawReply", {"hello world"}, true, DS_DONE, "hello world", 200, nullptr},
        {"RawReplyShorterThanFiveBytes", {"ab"}, true, DS_DONE, "ab", 200, nullptr},
        {"PrefixOfHttpThenClose", {"HT"}, true, DS_FAILED, "", 0, nullptr},
        {"EmptyReplyThenClose", {}, true, DS_FAILED, "", 0, nullptr},
        {"ContinueThenOkInOneReceive",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false,
         DS_DONE, "ok", 200, nullptr},
        {"ContinueThenOkInPieces",
         {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false,
         DS_DONE, "ok", 200, nullptr},
        {"NotFound", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, false, DS_FAILED, "",
         404, "HTTP: 404 Not Found\n"},
        {"StatusLineWithoutCode", {"HTTP/1.1\r\n\r\n200 body"}, true, DS_FAILED, "", 0,
         "HTTP: malformed status line"},
        {"StatusCodeOfTwoDigits", {"HTTP/1.1 20 OK\r\n\r\nbody"}, true, DS_FAILED, "", 0,
         "HTTP: malformed status line"},
        {"StatusCodeWithoutReason", {"HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok"}, false, DS_DONE,
         "ok", 200, nullptr},
        {"HeaderWithoutEnd", {"HTTP/1.1 200 OK\r\n", Repeat("X-Filler: aaaaaaaaaaaaaaaaaaaa\r\n", 3000)},
         false, DS_FAILED, "", 0, "HTTP: response header longer than 65536 bytes"},
        {"RedirectWithoutLocation", {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"}, false,
         DS_FAILED, "", 302, "Server redirected to null location\n"},
        {"LocationTooLong",
         {"HTTP/1.1 302 Found\r\nLocation: http://h/" + std::string(1100, 'x') + "\r\n\r\n"}, false,
         DS_FAILED, "", 302, "HTTP: redirect location longer than 1023 characters"},

        // Chunked bodies.
        {"Chunked", {ch + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, false, DS_DONE, "hello world",
         200, nullptr},
        {"ChunkLineEndInNextReceive", {ch + "5\r\nhello", "\r\n", "0\r\n\r\n"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"ChunkLineEndSplitBetweenCrAndLf", {ch + "5\r\nhello\r", "\n0\r\n\r\n"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"ChunkSizeLineInPieces", {ch + "1", "0\r", "\n0123456789abcdef\r\n0", "\r\n\r\n"}, false,
         DS_DONE, "0123456789abcdef", 200, nullptr},
        {"ChunkExtensionsIgnored", {ch + "5;name=value\r\nhello\r\n0\r\n\r\n"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"ChunkBareLineFeeds", {ch + "5\nhello\n0\n\n"}, false, DS_DONE, "hello", 200, nullptr},
        {"TrailerLinesSkipped", {ch + "5\r\nhello\r\n0\r\nDate: Tue, 1 Jan\r\nX-A: b\r\n\r\n"},
         false, DS_DONE, "hello", 200, nullptr},
        {"BytesAfterFinalLineIgnored", {ch + "5\r\nhello\r\n0\r\n\r\ngarbage"}, false, DS_DONE,
         "hello", 200, nullptr},
        {"CloseAfterZeroChunkBeforeFinalLine", {ch + "5\r\nhello\r\n0\r\n"}, true, DS_DONE, "hello",
         200, nullptr},
        {"CloseInsideChunk", {ch + "5\r\nhel"}, true, DS_FAILED, "", 200, nullptr},
        {"CloseBetweenChunks", {ch + "5\r\nhello\r\n"}, true, DS_FAILED, "", 200, nullptr},
        {"ChunkDataNotFollowedByLineEnd", {ch + "3\r\nabcdef\r\n0\r\n\r\n"}, true, DS_FAILED, "",
         200, "chunk data not followed by its line end"},
        {"ChunkSizeNotHex", {ch + "zz\r\nabc\r\n"}, true, DS_FAILED, "", 200,
         "size line without a size"},
        {"ChunkSizePast32Bits", {ch + "100000000\r\nabc"}, true, DS_FAILED, "", 200,
         "chunk size past 32 bits"},
        {"ChunkSizeLineTooLong", {ch + "5;" + std::string(5000, 'x') + "\r\nhello\r\n0\r\n\r\n"},
         true, DS_FAILED, "", 200, "size line too long"},
        {"TrailerTooLong", {ch + "0\r\n" + Repeat("X-T: aaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", 3000)}, false,
         DS_FAILED, "", 200, "trailer too long"},
        {"ChunkedIgnoresContentLength",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         false, DS_DONE, "hello", 200, nullptr},
        {"OneByteChunks", {ch + OneByteChunks("the quick brown fox")}, false, DS_DONE,
         "the quick brown fox", 200, nullptr},
        {"ChunkedOverLimit", {ch + "a\r\n0123456789\r\n0\r\n\r\n"}, false, DS_FAILED, "", 413,
         "HTTP: request exceeds size limit", 5},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExchangeCase. Without it a failing row would be printed as a dump of the struct's raw bytes.
void PrintTo(const ExchangeCase &c, std::ostream *os)
{
    *os << c.name;
}

struct HttpExchange : ::testing::TestWithParam<ExchangeCase> {
    // Runs before each row. One of the rows sends a Set-Cookie, and the request tests below, which
    // make the same call first, compare exact Cookie lines; a cookie left by an earlier test would
    // upset them.
    void SetUp() override { Cookie_Monster(); }
};

// One download per row, in a fixed order: the listener comes first because the URL needs its
// address, then the record with its limit and sink, and the exchange last. The checks are EXPECTs,
// so that one mismatch still lets the others report and DL_Close run.
TEST_P(HttpExchange, DeliversExactlyTheBody)
{
    const ExchangeCase &c = GetParam();
    Listener server;
    DlRecord *dl = DL_Create(("http://" + server.Host() + "/file").c_str());
    ASSERT_TRUE(dl);
    // Must be set before the exchange, since the header alone can decide: AnnouncedLengthOverLimit
    // announces 100 bytes against a limit of 50 and is refused although only 3 body bytes are
    // sent.
    dl->sizelimit = c.sizelimit;
    // The record needs a sink before the reply comes in; without one the reader fails with a
    // message about a file it couldn't open, as NoSinkFailsWithMessage shows.
    dl->file = VFSPIPE_Open();
    Exchange x = DriveExchange(dl, server, c.pieces, c.close);
    EXPECT_TRUE(x.ended) << "the download did not end";
    EXPECT_EQ(x.status, c.status);
    // A failed row's body is left out of the comparison because part of it may have reached the
    // pipe before the failure, for instance the "hel" of CloseInsideChunk.
    if (c.status == DS_DONE) {
        EXPECT_EQ(x.body, c.body);
    }
    // Holds for failed rows as well: in ReceivedBytesOverLimitInLaterReceives 15 bytes are sent
    // against a limit of 12, and the pipe may hold 12 of them at the most.
    EXPECT_LE(x.body.size(), c.sizelimit) << "delivered past the size limit";
    if (c.replycode) {
        EXPECT_EQ(x.replycode, c.replycode);
    }
    // A substring is enough, as the log may hold other lines too. On a mismatch the whole log is
    // printed to show what was said instead.
    if (c.log) {
        EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
    }
    // Looked at before DL_Close, so it is the failure itself that must have dropped the connection
    // and not the closing of the record.
    if (c.status == DS_FAILED) {
        EXPECT_EQ(dl->conn, nullptr) << "a failed download keeps its connection";
    }
    DL_Close(dl);
}

// The row's name becomes part of the test's name, so GoogleTest needs each one to be unique and
// made of letters, digits or underscores; a new row with a space or a repeated name breaks the
// suite's registration.
INSTANTIATE_TEST_SUITE_P(Cases, HttpExchange, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The request is compared as one whole string, so an added header line, a changed order or a
// different line end fails it. The query and the fragment are expected in the request line just as
// the URL has them.
TEST(HttpRequest, CarriesPathHostWithPortCookieAndFixedLines)
{
    Cookie_Monster();
    Listener server;
    // Stored under the same text that the URL below uses for its server, port included, which is
    // what makes it match.
    Cookie_Feed(server.Host().c_str(), 0, "a", "1");
    Cookie_Feed("127.0.0.1", 0, "other", "host"); // another server text: not sent
    DlRecord *dl = DL_Create(("http://" + server.Host() + "/dir/file.bin?x=1&y=2#frag").c_str());
    ASSERT_TRUE(dl);
    dl->file = VFSPIPE_Open();
    // An announced length of zero completes the download at the end of the header, so the server
    // needn't close for the status to become DS_DONE.
    Exchange x = DriveExchange(dl, server, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    EXPECT_EQ(x.request, "GET /dir/file.bin?x=1&y=2#frag HTTP/1.1\r\n"
                         "Host: " + server.Host() + "\r\n"
                         "Cookie: a=1\r\n"
                         "Connection: close\r\n"
                         "User-Agent: Vyrmark\r\n\r\n");
    EXPECT_EQ(x.status, DS_DONE);
    DL_Close(dl);
}

// The scheme in capitals must be accepted like the small one, and a URL that ends behind the host
// must still ask for "/". With no cookie stored the Cookie line is missing altogether and not sent
// empty.
TEST(HttpRequest, NoPathRequestsSlashAndNoCookieLineWithoutCookies)
{
    Cookie_Monster();
    Listener server;
    DlRecord *dl = DL_Create(("HTTP://" + server.Host()).c_str());
    ASSERT_TRUE(dl);
    dl->file = VFSPIPE_Open();
    Exchange x = DriveExchange(dl, server, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    EXPECT_EQ(x.request, "GET / HTTP/1.1\r\nHost: " + server.Host() +
                             "\r\nConnection: close\r\nUser-Agent: Vyrmark\r\n\r\n");
    DL_Close(dl);
}

// With neither a length nor a close the reader can't know where the body ends, so the download has
// to stay in DS_RECEIVING when the exchange comes back.
TEST(HttpReader, TotalSizeIsAllBitsWithoutLengthAndReceivedCounts)
{
    Listener server;
    DlRecord *dl = DL_Create(("http://" + server.Host() + "/").c_str());
    dl->file = VFSPIPE_Open();
    // Three body bytes share a receive with the header and four come in the next. The count must
    // be 3 + 4 = 7, without the 19 bytes of the header.
    Exchange x = DriveExchange(dl, server, {"HTTP/1.1 200 OK\r\n\r\nabc", "defg"}, false);
    EXPECT_FALSE(x.ended);
    EXPECT_EQ(x.status, DS_RECEIVING);
    EXPECT_EQ(x.totalsize, 0xFFFFFFFFu);
    EXPECT_EQ(dl->received.load(), 7u);
    DL_Close(dl);
}

// The record's file is left unset on purpose. The local name is filled in only because the
// expected message quotes it.
TEST(HttpReader, NoSinkFailsWithMessage)
{
    Listener server;
    DlRecord *dl = DL_Create(("http://" + server.Host() + "/").c_str());
    Q_strncpyz(dl->localname, "engine.bin", sizeof dl->localname);
    Exchange x = DriveExchange(dl, server, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, false);
    EXPECT_EQ(x.status, DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: Couldn't open file \"engine.bin\"\n"), std::string::npos);
    DL_Close(dl);
}

TEST(HttpReader, NotifyStartedSeesContentTypeAndMayRefuse)
{
    // Static because the callback is a plain function pointer: its lambda can't capture, but it
    // can still use a static local.
    static std::string seen;
    for (int accept : {1, 0}) {
        Listener server;
        DlRecord *dl = DL_Create(("http://" + server.Host() + "/").c_str());
        dl->file = VFSPIPE_Open();
        // A callback that does nothing, there so that the refusing round can tell a cleared
        // pointer from one that was never set.
        dl->oncomplete = [](DlRecord *) {};
        // The unary plus turns each lambda into a function pointer, which gives both arms of the
        // conditional the same type. A null content type is noted as a word, since assigning a
        // null pointer to a std::string is undefined.
        dl->notifystarted = accept ? +[](DlRecord *, const char *t) { seen = t ? t : "(null)"; return 1; }
                                   : +[](DlRecord *, const char *) { return 0; };
        Exchange x = DriveExchange(
            dl, server,
            {"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=x\r\nContent-Length: 2\r\n\r\nok"},
            false);
        if (accept) {
            EXPECT_EQ(x.status, DS_DONE);
            // The type is cut at its first blank, so "text/plain; charset=x" is handed over with
            // the semicolon still on it.
            EXPECT_EQ(seen, "text/plain;");
        } else {
            EXPECT_EQ(x.status, DS_FAILED);
            EXPECT_EQ(dl->oncomplete, nullptr);
        }
        DL_Close(dl);
    }
}

// A sink that takes fewer bytes than given.
struct ShortSink {
    // Must stay the first member: Close casts the VfsFile pointer back to the whole ShortSink,
    // which works only while both have the same address.
    VfsFile file;
    // Takes one byte less than offered, so 5 gives 4, and takes nothing of a single byte. Offering
    // the rest again would therefore never finish the write either.
    static int Write(VfsFile *, const void *, int count) { return count > 1 ? count - 1 : 0; }
    static int Close(VfsFile *f) { delete reinterpret_cast<ShortSink *>(f); return 1; }
};

TEST(HttpReader, ShortWriteFailsWithMessage)
{
    Listener server;
    DlRecord *dl = DL_Create(("http://" + server.Host() + "/").c_str());
    // On the heap because its Close deletes it. The braces value-initialise the object, so the
    // slots that aren't filled below don't hold garbage.
    auto *sink = new ShortSink{};
    sink->file.WriteBytes = ShortSink::Write;
    sink->file.Close = ShortSink::Close;
    dl->file = &sink->file;
    Q_strncpyz(dl->localname, "x.bin", sizeof dl->localname);
    Exchange x = DriveExchange(dl, server, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false);
    EXPECT_EQ(x.status, DS_FAILED);
    EXPECT_NE(LogText().find("Write error whilst downloading x.bin\nDisk full?\n"), std::string::npos);
    DL_Close(dl);
}

// A sink over a real pipe that notes every length hint it is given; with
// takeshints unset its Expect slot stays null, as for a stream that takes none.
struct HintSink {
    // First member for the same reason as in ShortSink: Of turns a pointer to it into one to the
    // whole sink.
    VfsFile file;
    VfsFile *pipe;
    std::vector<uint64_t> hints;
    static HintSink *Of(VfsFile *f) { return reinterpret_cast<HintSink *>(f); }
    // The inner pipe is passed as the operation's own file. Handing on f instead would give the
    // pipe's function the wrapper, whose layout it doesn't know.
    static int Read(VfsFile *f, void *b, int n) { return Of(f)->pipe->ReadBytes(Of(f)->pipe, b, n); }
    static int Write(VfsFile *f, const void *b, int n) { return Of(f)->pipe->WriteBytes(Of(f)->pipe, b, n); }
    static int64_t Len(VfsFile *f) { return Of(f)->pipe->GetLen(Of(f)->pipe); }
    // Each call is kept, repeated ones too, so a second hint of the same length would make the
    // list {5, 5} and fail the comparison with {5}.
    static void Expect(VfsFile *f, uint64_t bytes) { Of(f)->hints.push_back(bytes); }
    static int Close(VfsFile *f)
    {
        // The pipe goes first, as its pointer lives in the wrapper that the next line deletes.
        Of(f)->pipe->Close(Of(f)->pipe);
        delete Of(f);
        return 1;
    }
    // The caller gets a heap object that is released through its Close slot, so it must not be
    // deleted directly or put on the stack.
    static HintSink *Open(bool takeshints)
    {
        auto *s = new HintSink{};
        s->pipe = VFSPIPE_Open();
        s->file.ReadBytes = Read;
        s->file.WriteBytes = Write;
        s->file.GetLen = Len;
        s->file.Close = Close;
        s->file.Expect = takeshints ? Expect : nullptr;
        return s;
    }
};

// The reader gives the sink the announced length of a plain body once, as
// the body begins, and no hint for any other body; a sink without the
// operation gets the same bytes.
TEST(HttpReader, SinkIsToldThePlainBodysLengthThroughItsOwnOperation)
{
    struct Row {
        const char *name;
        std::string response;
        bool close;
        bool takeshints;
        std::string body;
        std::vector<uint64_t> hints;
    };
    // The expected hints are complete lists, and an empty one means that no call may come. That
    // covers a length of zero too, where there is no body to prepare for.
    const Row rows[] = {
        {"PlainWithLength", std::string(OK_CL) + "5\r\n\r\nhello", false, true, "hello", {5}},
        {"PlainWithLengthWithoutTheOperation", std::string(OK_CL) + "5\r\n\r\nhello", false, false,
         "hello", {}},
        {"LengthOfZero", std::string(OK_CL) + "0\r\n\r\n", false, true, "", {}},
        {"Chunked", std::string(OK_CHUNKED) + "5\r\nhello\r\n0\r\n\r\n", false, true, "hello", {}},
        {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nhello", true, true, "hello", {}},
        {"RawReply", "hello", true, true, "hello", {}},
    };
    for (const Row &r : rows) {
        Listener server;
        DlRecord *dl = DL_Create(("http://" + server.Host() + "/").c_str());
        ASSERT_TRUE(dl);
        HintSink *sink = HintSink::Open(r.takeshints);
        dl->file = &sink->file;
        Exchange x = DriveExchange(dl, server, {r.response}, r.close);
        EXPECT_EQ(x.status, DS_DONE) << r.name;
        EXPECT_EQ(x.body, r.body) << r.name;
        // Read before DL_Close, because the sink deletes itself when it is closed and takes the
        // list with it.
        EXPECT_EQ(sink->hints, r.hints) << r.name;
        DL_Close(dl);
    }
}

} // namespace
