// Bounded copies and formats, the first word, and the tokenizer.
#include "sys_rate.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Pins down the edge cases of the bounded text helpers, the tokenizer, and the transfer rate meter
// with its display texts. Most cases sit in tables of input and expected result, looped over with
// the case's name or input as the failure message. Text buffers are often filled with 'x' first,
// so that a missing terminator or an unwanted write shows up. The meter tests feed made-up times
// and running byte totals, so they need no clock and no waiting.
TEST(Text, StrncpyzBounds)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    Q_strncpyz(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";
    Q_strncpyz(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    Q_strncpyz(buf, "abcdefg", 8);
    EXPECT_STREQ(buf, "abcdefg") << "size - 1 bytes are copied whole";
    Q_strncpyz(buf, "abcdefghij", 8);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(Text, CopyTextCopiesAndTakesNullAsEmpty)
{
    const char original[] = "q1 text";
    char *copy = Q_CopyText(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    // The copy belongs to the caller and is released with free, the empty one made from null
    // included.
    std::free(copy);
    char *empty = Q_CopyText(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(Text, SnprintfzAlwaysEnds)
{
    char buf[6];
    // The whole text would be "abcd-42", seven characters; five fit in front of the terminator.
    Q_snprintfz(buf, sizeof buf, "%s-%d", "abcd", 42);
    EXPECT_STREQ(buf, "abcd-");
    char one[1] = {'x'};
    Q_snprintfz(one, 1, "%s", "abc");
    EXPECT_EQ(one[0], 0);
}

// One call of COM_TrimString: size is the bound passed in, which must not exceed the 256 bytes of
// the test's buffer.
struct TrimCase {
    const char *name;
    std::string src;
    int size;
    std::string want;
};

TEST(Text, FirstWord)
{
    // Some literals are split because a hex escape swallows the hex digits after it: "\x1f"
    // followed directly by "abc" would be read as one escape.
    const std::vector<TrimCase> cases = {
        {"plain", "word rest", 256, "word"},
        {"leading blanks and controls", " \t\x01\x1f" "abc def", 256, "abc"},
        {"media type keeps its semicolon", "text/html; charset=x", 256, "text/html;"},
        {"high byte first gives empty", "\xc3\xa9t\xc3\xa9", 256, ""},
        {"high byte ends the word", "ab\x80" "cd", 256, "ab"},
        {"cut at size - 1", "abcdefgh", 4, "abc"},
        {"size 1 gives empty", "abc", 1, ""},
        {"byte 127 belongs to the word", "a\x7f" "b c", 256, "a\x7f" "b"},
        {"only blanks", "   ", 256, ""},
    };
    for (const auto &c : cases) {
        char buf[256];
        // Refilled for each case, so a terminator left by the case before cannot hide a missing
        // one.
        std::memset(buf, 'x', sizeof buf);
        char *res = COM_TrimString(c.src.c_str(), buf, c.size);
        EXPECT_EQ(res, buf) << c.name;
        EXPECT_EQ(std::string(buf), c.want) << c.name;
    }
}

// The tokens a text yields, and whether each call returned null.
std::vector<std::string> Tokens(const char *text, int size = 256)
{
    std::vector<std::string> out;
    // Holds one byte more than the parser is told of. Its content is read as a C string, so each
    // successful call has to terminate it.
    std::vector<char> token(static_cast<size_t>(size) + 1, 'x');
    // Null ends the loop, not an empty token, so the empty quotes in "\"\" x" still count as a
    // token.
    for (const char *pos = text; (pos = COM_ParseType(pos, token.data(), size));)
        out.emplace_back(token.data());
    return out;
}

struct ParseCase {
    const char *name;
    std::string text;
    std::vector<std::string> want;
};

TEST(Text, TokenizerCases)
{
    // With the default bound of 256 a token holds 255 bytes, so 300 letters come out as 255 and
    // then 45.
    const std::string word300(300, 'w');
    const std::vector<ParseCase> cases = {
        {"words", "a bc  d", {"a", "bc", "d"}},
        {"line comment skipped with its newline", "// note\nword", {"word"}},
        {"block comment", "/* x y */word", {"word"}},
        {"mixed, with unclosed block comment",
         " \t// c\n\"quoted text\" a/*b*/c /* never closed",
         {"quoted text", "a/*b*/c"}},
        {"unclosed quote runs to the end", "q1 \"open text", {"q1", "open text"}},
        {"empty quotes give an empty token", "\"\" x", {"", "x"}},
        {"quotes inside a word are ordinary", "ab\"cd ef", {"ab\"cd", "ef"}},
        {"quoted keeps comment markers", "\"// not /* a comment\"", {"// not /* a comment"}},
        {"lone slash starts a word", "/ a/b", {"/", "a/b"}},
        {"high bytes separate words", "ab\xff" "cd\x80" "ef", {"ab", "cd", "ef"}},
        {"only white space", " \t\n ", {}},
        {"empty", "", {}},
        {"long word splits at the bound", word300, {word300.substr(0, 255), word300.substr(255)}},
        {"comment without end of line", "// the end", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Tokens(c.text.c_str()), c.want) << c.name;
}

TEST(Text, TokenizerPositions)
{
    char tok[256];
    EXPECT_EQ(COM_ParseType(nullptr, tok, sizeof tok), nullptr);
    EXPECT_STREQ(tok, "");

    const char *text = "\"ab\"cd";
    const char *pos = COM_ParseType(text, tok, sizeof tok);
    EXPECT_EQ(pos, text + 4) << "just behind the closing quote";
    EXPECT_STREQ(tok, "ab");

    const char *open = "\"abc";
    pos = COM_ParseType(open, tok, sizeof tok);
    // The position at the end of the text is not null, because a token was still found; only the
    // next call, finding nothing, returns null.
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(*pos, 0) << "end of text when the quote never closes";
    EXPECT_EQ(COM_ParseType(pos, tok, sizeof tok), nullptr);

    // A quoted token cut by the bound: the rest is read as ordinary text.
    char small[4];
    const char *cut = "\"abcdef gh\"";
    pos = COM_ParseType(cut, small, sizeof small);
    EXPECT_STREQ(small, "abc");
    // The opening quote and three letters are consumed, so the position is at 'd'. The next call
    // no longer knows of the quote and reads "def" as a plain word.
    EXPECT_EQ(pos, cut + 4);
    pos = COM_ParseType(pos, small, sizeof small);
    EXPECT_STREQ(small, "def");

    // Size 1: a quoted token is consumed as its opening quote only.
    char one[1];
    pos = COM_ParseType(cut, one, 1);
    EXPECT_EQ(pos, cut + 1);
    EXPECT_EQ(one[0], 0);
}

} // namespace

namespace {

// The rate over the window's oldest sample to its newest, unknown while they
// span less than a second, begun afresh when the bytes go back.
TEST(RateMeter, FollowsTheLastSecondsOnly)
{
    // Samples are a time in milliseconds and the total bytes so far, not the bytes since the last
    // sample.
    SysRateMeter meter{};
    EXPECT_EQ(Sys_RateBytesPerSecond(&meter), 0) << "no samples";
    Sys_RateAdd(&meter, 1000, 0);
    Sys_RateAdd(&meter, 1500, 50000);
    EXPECT_EQ(Sys_RateBytesPerSecond(&meter), 0) << "half a second says nothing";
    for (int64_t ms = 1700; ms <= 3000; ms += 200)
        Sys_RateAdd(&meter, ms, static_cast<uint64_t>(ms - 1000) * 100);
    // From 0 bytes at 1000 ms to 200000 at 3000 ms: 200000 bytes in two seconds.
    EXPECT_NEAR(Sys_RateBytesPerSecond(&meter), 100000, 1);
    // Ten seconds at 10 kB/s: only the last five count, the fast start is gone.
    for (int64_t ms = 3200; ms <= 13000; ms += 200)
        Sys_RateAdd(&meter, ms, 200000 + static_cast<uint64_t>(ms - 3000) * 10);
    // From 250000 bytes at 8000 ms to 300000 at 13000 ms gives 50000 in five seconds. Counting
    // from the first sample would give 25000 a second.
    EXPECT_NEAR(Sys_RateBytesPerSecond(&meter), 10000, 1);
    // The total falls from 300000 to 10, so the old samples are dropped and the single new one
    // spans no time.
    Sys_RateAdd(&meter, 13200, 10);
    EXPECT_EQ(Sys_RateBytesPerSecond(&meter), 0) << "a transfer that began again";
    // A sampler faster than the ring holds keeps the newest samples.
    SysRateMeter busy{};
    for (int64_t ms = 0; ms <= 2000; ms += 10)
        Sys_RateAdd(&busy, ms, static_cast<uint64_t>(ms) * 3);
    // At 10 ms apart, 310 ms means 32 samples. That is under the one second needed, so the rate is
    // unknown although the bytes grow steadily.
    EXPECT_EQ(Sys_RateBytesPerSecond(&busy), 0) << "the ring spans 310 ms";
}

TEST(RateMeter, TextsOfSizesRatesAndTimes)
{
    // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it prints as
    // "1024.0 KiB".
    struct Size {
        double bytes;
        const char *text;
    } sizes[] = {
        {0, "0 bytes"},           {1023, "1023 bytes"},   {1024, "1.0 KiB"},
        {12698, "12.4 KiB"},      {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
        {12.3 * 1048576, "12.3 MiB"},
    };
    char text[64];
    for (const Size &s : sizes) {
        Sys_FormatBytes(text, sizeof text, s.bytes);
        EXPECT_STREQ(text, s.text) << s.bytes;
    }
    // The last argument picks the unit, so 512 KiB is given in MiB as 0.5, without the unit's
    // name.
    Sys_FormatBytesIn(text, sizeof text, 512 * 1024, 64.0 * 1048576);
    EXPECT_STREQ(text, "0.5");
    EXPECT_STREQ(Sys_ByteUnit(64.0 * 1048576), "MiB");
    // Zero seconds are left out after whole minutes, but zero minutes are kept after hours, and
    // from an hour on seconds are not shown.
    struct Time {
        int64_t seconds;
        const char *text;
    } times[] = {
        {0, "0 s left"},          {25, "25 s left"},        {59, "59 s left"},
        {60, "1 min left"},       {185, "3 min 5 s left"},  {3599, "59 min 59 s left"},
        {3600, "1 h 0 min left"}, {7380, "2 h 3 min left"},
    };
    for (const Time &t : times) {
        Sys_FormatTimeLeft(text, sizeof text, t.seconds);
        EXPECT_STREQ(text, t.text) << t.seconds;
    }
    // A rate of 0 means unknown, and -1 says that no time can be given.
    EXPECT_EQ(Sys_SecondsLeft(1000, 0), -1);
    // 1000 / 300 is 3.33, which becomes 4.
    EXPECT_EQ(Sys_SecondsLeft(1000, 300), 4) << "rounded up";
    EXPECT_EQ(Sys_SecondsLeft(0, 300), 0);
}

} // namespace
