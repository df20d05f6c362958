// Bounded copies and formats, the first word, and the tokenizer.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Text, StrncpyzBounds)
{
    // No room beyond 8 bytes: every size passed below stays within it.
    char buf[8];
    // With no zero byte in the buffer beforehand, a terminator found later must have been written
    // by the call under test.
    std::memset(buf, 'x', sizeof buf);
    Q_strncpyz(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";
    Q_strncpyz(buf, "abc", 1);
    EXPECT_STREQ(buf, "");
    Q_strncpyz(buf, "abcdefg", 8);
    EXPECT_STREQ(buf, "abcdefg") << "size - 1 bytes are copied whole";
    // Ten letters need 11 bytes with the terminator, so the last three are dropped and the result
    // equals the exact fit above.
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
    // The caller owns the copy and releases it with free, so it has to come from the malloc
    // family.
    std::free(copy);
    // Null still yields an allocated string, so callers can read and free the result without a
    // special case.
    char *empty = Q_CopyText(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(Text, SnprintfzAlwaysEnds)
{
    char buf[6];
    // The full text "abcd-42" needs 8 bytes; a size of 6 keeps five characters and the terminator,
    // which cuts the number off entirely.
    Q_snprintfz(buf, sizeof buf, "%s-%d", "abcd", 42);
    EXPECT_STREQ(buf, "abcd-");
    char one[1] = {'x'};
    Q_snprintfz(one, 1, "%s", "abc");
    EXPECT_EQ(one[0], 0);
}

struct TrimCase {
    const char *name;
    std::string src;
    // Bound handed to COM_TrimString; it may not exceed the 256-byte buffer in FirstWord.
    int size;
    std::string want;
};

TEST(Text, FirstWord)
{
    // Some literals are split after a hex escape because \x swallows every hex digit that follows:
    // unsplit, "\x1f" "abc" would be read as a single escape. A high byte is not skipped like a
    // leading blank but ends the word, so a text that starts with one gives an empty result.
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
    std::vector<char> token(static_cast<size_t>(size) + 1, 'x');
    // Each call returns where the next one resumes, and null once no token is left. Only null ends
    // the loop, so an empty quoted token is still collected as "".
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
    // Longer than the default bound of 256: the first call takes 255 letters, the second the
    // remaining 45.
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
    // Null text is accepted and also clears the token, so no stale text remains in it.
    EXPECT_EQ(COM_ParseType(nullptr, tok, sizeof tok), nullptr);
    EXPECT_STREQ(tok, "");

    // The closing quote is at index 3, so reading resumes at index 4, on the c, with no blank
    // needed between the two tokens.
    const char *text = "\"ab\"cd";
    const char *pos = COM_ParseType(text, tok, sizeof tok);
    EXPECT_EQ(pos, text + 4) << "just behind the closing quote";
    EXPECT_STREQ(tok, "ab");

    // An unclosed quote still yields its token, so the call returns the end of the text instead of
    // null; only the following call reports that nothing is left.
    const char *open = "\"abc";
    pos = COM_ParseType(open, tok, sizeof tok);
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(*pos, 0) << "end of text when the quote never closes";
    EXPECT_EQ(COM_ParseType(pos, tok, sizeof tok), nullptr);

    // A quoted token cut by the bound: the rest is read as ordinary text.
    char small[4];
    const char *cut = "\"abcdef gh\"";
    pos = COM_ParseType(cut, small, sizeof small);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(pos, cut + 4);
    pos = COM_ParseType(pos, small, sizeof small);
    EXPECT_STREQ(small, "def");

    // Size 1: a quoted token is consumed as its opening quote only.
    char one[1];
    // There is no room for a letter, yet the position moves on by one, so a caller's loop still
    // advances.
    pos = COM_ParseType(cut, one, 1);
    EXPECT_EQ(pos, cut + 1);
    EXPECT_EQ(one[0], 0);
}

} // namespace
