// The small helpers below everything else: numbers, letter case, paths, the
// file tests, a would-block errno and the list unlink.
#include "support.h"
#include "sys_fd.h"
#include "sys_list.h"
#include "sys_number.h"
#include "sys_path.h"
#include "text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks small helpers for numbers, letter case, paths, errno values and linked lists, mostly by
// running a loop over a table of inputs and expected results. Besides the result, many checks
// cover what a helper must leave alone: outputs of a failed read, bytes past a buffer's size, the
// link of a removed node. Such outputs are filled with marker values first, so that a stray write
// shows. The list tests build a chain over a local array with Chain and read it back with Ids.
// ReadName only serves the failure messages.
const char *ReadName(SysNumberRead r)
{
    switch (r) {
    case SYS_NUMBER_OK:
        return "OK";
    case SYS_NUMBER_NONE:
        return "NONE";
    case SYS_NUMBER_PAST_MAX:
        return "PAST_MAX";
    case SYS_NUMBER_TRAILING:
        return "TRAILING";
    }
    // Reached only by a value outside the four enumerators. Leaving out a default case lets a
    // compiler that warns about unhandled enumerators point here when one is added.
    return "?";
}

struct NumberCase {
    const char *name;
    bool hex;
    // A view carries its own length, so a row can hold a null view or text with a NUL inside.
    std::string_view text;
    // The limit is inclusive: with 255, "255" is read and "256" is SYS_NUMBER_PAST_MAX.
    uint64_t max;
    // With SYS_NUMBER_WHOLE, anything left after the digits is an error; with SYS_NUMBER_PREFIX,
    // reading stops there and succeeds, provided there was at least one digit.
    SysNumberEnd end;
    SysNumberRead want;
    uint64_t value;  // when want is SYS_NUMBER_OK
    size_t digits;   // likewise
};

// The rows also fix which failure wins. Without a leading digit the answer is SYS_NUMBER_NONE, and
// signs and blanks are not skipped. Passing the limit comes before trailing text: "300x" with
// limit 255 is SYS_NUMBER_PAST_MAX, while "12x" with limit 99 is SYS_NUMBER_TRAILING.
TEST(SysNumber, ReadsWithinTheLimitAndTheEndAsked)
{
    constexpr auto W = SYS_NUMBER_WHOLE;
    constexpr auto P = SYS_NUMBER_PREFIX;
    // The count covers leading zeros, so "000255" gives 255 with 6 digits. 18446744073709551616 is
    // 2 to the 64th, which would wrap to 0 in a uint64_t, so the reader has to notice the overflow
    // before it happens. In hex, "0x10" is the digit 0 followed by junk: a prefix read gives 0
    // with one digit. The literal with the embedded NUL is written in two pieces because "\03"
    // would be a single octal escape.
    const NumberCase cases[] = {
        {"Empty", false, "", 10, W, SYS_NUMBER_NONE, 0, 0},
        {"EmptyPrefix", false, "", 10, P, SYS_NUMBER_NONE, 0, 0},
        {"NullView", false, std::string_view(), 10, P, SYS_NUMBER_NONE, 0, 0},
        {"Letter", false, "x1", 10, W, SYS_NUMBER_NONE, 0, 0},
        {"Minus", false, "-1", 10, P, SYS_NUMBER_NONE, 0, 0},
        {"Plus", false, "+1", 10, P, SYS_NUMBER_NONE, 0, 0},
        {"LeadingBlank", false, " 1", 10, P, SYS_NUMBER_NONE, 0, 0},
        {"One", false, "7", 10, W, SYS_NUMBER_OK, 7, 1},
        {"AtTheLimit", false, "255", 255, W, SYS_NUMBER_OK, 255, 3},
        {"OnePastTheLimit", false, "256", 255, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"ZeroLimit", false, "0", 0, W, SYS_NUMBER_OK, 0, 1},
        {"ZeroLimitPast", false, "1", 0, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"LeadingZerosAreDigits", false, "000255", 255, W, SYS_NUMBER_OK, 255, 6},
        {"Largest64Bits", false, "18446744073709551615", UINT64_MAX, W, SYS_NUMBER_OK, UINT64_MAX,
         20},
        {"Past64Bits", false, "18446744073709551616", UINT64_MAX, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"LongPastTheLimit", false, "123456789012345678901234567890", UINT64_MAX, P,
         SYS_NUMBER_PAST_MAX, 0, 0},
        {"At2To62", false, "4611686018427387904", uint64_t(1) << 62, W, SYS_NUMBER_OK,
         uint64_t(1) << 62, 19},
        {"Past2To62", false, "4611686018427387905", uint64_t(1) << 62, W, SYS_NUMBER_PAST_MAX, 0,
         0},
        {"TrailingJunkWhole", false, "12x", 99, W, SYS_NUMBER_TRAILING, 0, 0},
        {"TrailingJunkPrefix", false, "12x", 99, P, SYS_NUMBER_OK, 12, 2},
        {"TrailingBlankWhole", false, "12 ", 99, W, SYS_NUMBER_TRAILING, 0, 0},
        {"PastTheLimitBeforeJunk", false, "300x", 255, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"HexLetterIsJunkInDecimal", false, "12a", 999, W, SYS_NUMBER_TRAILING, 0, 0},
        {"StopsAtAnEmbeddedNul", false, std::string_view("12\0" "3", 4), 999, P, SYS_NUMBER_OK, 12,
         2},

        {"HexEmpty", true, "", 0xFF, W, SYS_NUMBER_NONE, 0, 0},
        {"HexNoDigit", true, "g", 0xFF, W, SYS_NUMBER_NONE, 0, 0},
        {"HexMinus", true, "-1", 0xFF, W, SYS_NUMBER_NONE, 0, 0},
        {"HexEitherCase", true, "aBcDeF", 0xFFFFFF, W, SYS_NUMBER_OK, 0xABCDEF, 6},
        {"HexAtTheLimit", true, "FFFFFF", 0xFFFFFF, W, SYS_NUMBER_OK, 0xFFFFFF, 6},
        {"HexPastTheLimit", true, "1000000", 0xFFFFFF, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"Hex32BitsAtTheLimit", true, "ffffffff", UINT32_MAX, W, SYS_NUMBER_OK, UINT32_MAX, 8},
        {"Hex32BitsPast", true, "100000000", UINT32_MAX, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"HexLargest64Bits", true, "FFFFFFFFFFFFFFFF", UINT64_MAX, W, SYS_NUMBER_OK, UINT64_MAX, 16},
        {"HexPast64Bits", true, "10000000000000000", UINT64_MAX, W, SYS_NUMBER_PAST_MAX, 0, 0},
        {"HexNoBasePrefixWhole", true, "0x10", UINT64_MAX, W, SYS_NUMBER_TRAILING, 0, 0},
        {"HexNoBasePrefixPrefix", true, "0x10", UINT64_MAX, P, SYS_NUMBER_OK, 0, 1},
        {"HexTrailingJunkPrefix", true, "1f;ext", 0xFF, P, SYS_NUMBER_OK, 0x1F, 2},
    };
    for (const NumberCase &c : cases) {
        // No row expects this value, nor 12345 as a digit count, so finding both unchanged after a
        // failure shows that the outputs were not written.
        const uint64_t unwritten = 0xDEADBEEF;
        uint64_t value = unwritten;
        size_t digits = 12345;
        SysNumberRead got = c.hex ? Sys_ParseHex(c.text, c.max, c.end, &value, &digits)
                                  : Sys_ParseDecimal(c.text, c.max, c.end, &value, &digits);
        EXPECT_EQ(got, c.want) << c.name << ": " << ReadName(got) << ", want " << ReadName(c.want);
        if (c.want == SYS_NUMBER_OK) {
            EXPECT_EQ(value, c.value) << c.name;
            EXPECT_EQ(digits, c.digits) << c.name;
        } else {
            EXPECT_EQ(value, unwritten) << c.name << ": value written on failure";
            EXPECT_EQ(digits, 12345u) << c.name << ": count written on failure";
        }
        // The count is optional.
        uint64_t again = unwritten;
        SysNumberRead alone = c.hex ? Sys_ParseHex(c.text, c.max, c.end, &again)
                                    : Sys_ParseDecimal(c.text, c.max, c.end, &again);
        EXPECT_EQ(alone, got) << c.name;
        // For a failing row both variables must still hold the marker, so this also shows that the
        // call without a count writes nothing on failure.
        EXPECT_EQ(again, value) << c.name;
    }
}

TEST(SysNumber, HexDigitOfEveryByte)
{
    // The counter is an int so that it can reach 256 and end the loop; an unsigned char would wrap
    // to 0 after 255.
    for (int b = 0; b < 256; b++) {
        // Any byte that is no hex digit must give -1, since 0 is the value of '0'. Both letter
        // cases give the same value: 'f' is 102 - 97 + 10 = 15 and 'F' is 70 - 65 + 10 = 15.
        int want = -1;
        if (b >= '0' && b <= '9')
            want = b - '0';
        else if (b >= 'a' && b <= 'f')
            want = b - 'a' + 10;
        else if (b >= 'A' && b <= 'F')
            want = b - 'A' + 10;
        EXPECT_EQ(Sys_HexDigit(static_cast<unsigned char>(b)), want) << "byte " << b;
    }
}

TEST(Text, LetterCaseIgnoredForAsciiOnly)
{
    // The prefix column asks whether b starts a, not the reverse: "abc" starts with "", but ""
    // does not start with "a". The bytes 0xC4 and 0xE4 differ only in bit 0x20, as 'A' and 'a' do,
    // yet must stay different. In the last rows the view's length counts, not a NUL: "a\0b" starts
    // with "a" but does not equal it.
    const struct {
        std::string_view a, b;
        bool equal;  // Q_EqualNoCase(a, b)
        bool prefix; // Q_PrefixNoCase(a, b)
    } cases[] = {
        {"", "", true, true},
        {"abc", "", false, true},
        {"", "a", false, false},
        {"abc", "ABC", true, true},
        {"HTTP/1.1", "http/", false, true},
        {"htt", "http/", false, false},
        {"abc", "abd", false, false},
        {"abcd", "abc", false, true},
        {"abc", "abcd", false, false},
        {"Content-Length: 5", "content-length: ", false, true},
        // Neighbours of the letters that a fold by bit 0x20 would take as equal.
        {"@", "`", false, false},
        {"[", "{", false, false},
        {"^", "~", false, false},
        // Bytes past 127 only match themselves: no locale's letters.
        {"\xc4", "\xe4", false, false},
        {"\xc4", "\xc4", true, true},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true, true},
        {std::string_view("a\0b", 3), "a", false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Q_EqualNoCase(c.a, c.b), c.equal) << '"' << c.a << "\" \"" << c.b << '"';
        // Equality must hold in both directions, so it is asked again with the sides swapped; the
        // prefix test has a direction and is not.
        EXPECT_EQ(Q_EqualNoCase(c.b, c.a), c.equal) << "either way round: " << c.a;
        EXPECT_EQ(Q_PrefixNoCase(c.a, c.b), c.prefix) << '"' << c.a << "\" \"" << c.b << '"';
    }
}

// The size includes the terminating NUL: "/a", a slash and "bc" make 5 characters, which fit in 6
// bytes but not in 5. A join that does not fit leaves an empty string instead of a shortened path,
// which could name some other file. An empty folder adds no slash, so the result stays relative.
TEST(SysPath, JoinsWithOneSlashAndFailsRatherThanCuts)
{
    // In OnlyTheSlashPastTheEnd the two parts and the NUL take exactly 5 bytes, and the added
    // slash makes it 6. A length check that forgot the slash would accept that row.
    const struct {
        const char *name;
        std::string_view folder, file;
        size_t size;
        bool ok;
        const char *want; // the text in out; null: out left untouched (size 0)
    } cases[] = {
        {"SlashAdded", "/home/u", ".vyr/vyrlog", 64, true, "/home/u/.vyr/vyrlog"},
        {"SlashKept", "/home/u/.vyr/", "engine", 64, true, "/home/u/.vyr/engine"},
        {"RootFolder", "/", "x", 64, true, "/x"},
        {"EmptyFolder", "", "x", 64, true, "x"},
        {"EmptyName", "/a", "", 64, true, "/a/"},
        {"ExactFit", "/a", "bc", 6, true, "/a/bc"},
        {"ExactFitSlashKept", "/a/", "bc", 6, true, "/a/bc"},
        {"OnePastTheEnd", "/a", "bc", 5, false, ""},
        {"OnlyTheSlashPastTheEnd", "/ab", "c", 5, false, ""},
        {"FolderAloneTooLong", "/abcdefgh", "x", 8, false, ""},
        {"NameAloneTooLong", "/", "abcdefgh", 8, false, ""},
        {"SizeOne", "", "", 1, true, ""},
        {"SizeOneNoRoom", "", "x", 1, false, ""},
        {"SizeZero", "/a", "b", 0, false, nullptr},
    };
    for (const auto &c : cases) {
        // Larger than the biggest size in the table, 64, so the bytes behind the stated size still
        // belong to the array and can be inspected after the call.
        char out[80];
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(Sys_JoinPath(out, c.size, c.folder, c.file), c.ok) << c.name;
        // Comparing strings needs a terminator, and size 0 leaves no room for one, so that row
        // looks at the first byte instead.
        if (c.want)
            EXPECT_STREQ(out, c.want) << c.name;
        else
            EXPECT_EQ(out[0], 'x') << c.name << ": nothing written with size 0";
        // With size 0 this covers the whole buffer. The assertion is fatal, so an overrun is
        // reported once and not for each byte it touched.
        for (size_t i = c.size; i < sizeof out; i++)
            ASSERT_EQ(out[i], 'x') << c.name << ": byte " << i << " past the size written";
    }
}

TEST(SysPath, FileTestsSayWhetherTheyFollowLinks)
{
    vyrtest::TempDir dir;
    // The path is empty when the folder could not be made, and dir / "file" would then be "/file",
    // in the root folder.
    ASSERT_FALSE(dir.path.empty());
    const std::string file = dir / "file", folder = dir / "folder";
    vyrtest::WriteFile(file, "x");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder.c_str(), (dir / "tofolder").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir / "tofile").c_str()), 0);
    // symlink does not check its target, so a link to a missing name is created without error.
    ASSERT_EQ(symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
    const struct {
        const char *name;
        // The two kinds of test part only on links: "dangling" exists as a link but leads nowhere,
        // and "tofolder" is a folder only when followed. "file/below" goes through a regular file
        // as if it were a folder, which fails with ENOTDIR rather than ENOENT and must also count
        // as not existing.
        bool existsnofollow, existsfollow, folderfollow, foldernofollow;
    } cases[] = {
        {"file", true, true, false, false},
        {"folder", true, true, true, true},
        {"tofolder", true, true, true, false},
        {"tofile", true, true, false, false},
        {"dangling", true, false, false, false},
        {"missing", false, false, false, false},
        {"file/below", false, false, false, false},
    };
    for (const auto &c : cases) {
        const std::string path = dir / c.name;
        EXPECT_EQ(Sys_ExistsNoFollow(path.c_str()), c.existsnofollow) << c.name;
        EXPECT_EQ(Sys_ExistsFollow(path.c_str()), c.existsfollow) << c.name;
        EXPECT_EQ(Sys_IsFolderFollow(path.c_str()), c.folderfollow) << c.name;
        EXPECT_EQ(Sys_IsFolderNoFollow(path.c_str()), c.foldernofollow) << c.name;
    }
}

TEST(Fds, WouldBlockIsEagainAndEwouldblockOnly)
{
    // EAGAIN and EWOULDBLOCK are the same number on Linux, but POSIX lets them differ, so both
    // have a row. EINPROGRESS reports a connect under way and EINTR a call cut short by a signal;
    // neither counts as would-block.
    const struct {
        int err;
        bool want;
    } cases[] = {{EAGAIN, true}, {EWOULDBLOCK, true}, {EINTR, false},
                 {0, false},     {EPIPE, false},      {EINPROGRESS, false}};
    for (const auto &c : cases)
        EXPECT_EQ(Sys_WouldBlock(c.err), c.want) << std::strerror(c.err);
}

// The link lives inside the node, and the list helpers are told which member it is through
// &Node::next.
struct Node {
    int id;
    Node *next;
};

// Links nodes[0..count) in order and returns the first.
Node *Chain(Node *nodes, int count)
{
    for (int i = 0; i < count; i++) {
        nodes[i].id = i;
        // The last node gets a null link, which ends the walk in Ids: a count of 3 gives 0, 1, 2
        // and then null.
        nodes[i].next = i + 1 < count ? &nodes[i + 1] : nullptr;
    }
    // A count of 0 gives a null head, the empty list, and leaves the nodes unset.
    return count ? &nodes[0] : nullptr;
}

// Follows the links rather than the array, so it shows the list as it stands at that moment, even
// from inside a callback. A null head gives an empty vector.
std::vector<int> Ids(const Node *head)
{
    std::vector<int> ids;
    for (; head; head = head->next)
        ids.push_back(head->id);
    return ids;
}

TEST(SysList, UnlinksTheNodeWhereverItIs)
{
    const struct {
        const char *name;
        int count;
        int unlink; // index into the nodes, or -1 for one not in the list
        bool found;
        std::vector<int> left;
    } cases[] = {
        {"First", 3, 0, true, {1, 2}},   {"Middle", 3, 1, true, {0, 2}},
        {"Last", 3, 2, true, {0, 1}},    {"Only", 1, 0, true, {}},
        {"Absent", 3, -1, false, {0, 1, 2}}, {"EmptyList", 0, -1, false, {}},
    };
    for (const auto &c : cases) {
        Node nodes[3];
        // Never linked into the chain, so it stands for a node that the search cannot find, in a
        // full list as well as an empty one.
        Node stranger{99, nullptr};
        Node *head = Chain(nodes, c.count);
        Node *target = c.unlink >= 0 ? &nodes[c.unlink] : &stranger;
        // Taken before the call, because the list changes but the removed node must still point
        // where it did.
        Node *after = target->next;
        // The head is passed by address since removing the first node has to move it: in the row
        // First it goes from nodes[0] to nodes[1], leaving 1 and 2.
        EXPECT_EQ(Sys_ListUnlink(&head, target, &Node::next), c.found) << c.name;
        EXPECT_EQ(Ids(head), c.left) << c.name;
        EXPECT_EQ(target->next, after) << c.name << ": the node's own link is left alone";
        // The target can no longer be reached from the head, so a second try finds nothing,
        // although its own link may still lead into the list.
        EXPECT_FALSE(Sys_ListUnlink(&head, target, &Node::next)) << c.name << ": once only";
    }
}

TEST(SysList, UnlinksEachNodeAskedWithTheRestWhole)
{
    // Runs drops neighbours: once 1 is out, node 0 links straight to 2, so a walk that stepped on
    // after a removal would miss 2. All has to end with a null head.
    const struct {
        const char *name;
        int count;
        std::vector<int> drop;
    } cases[] = {
        {"None", 5, {}},
        {"All", 5, {0, 1, 2, 3, 4}},
        {"FirstAndLast", 5, {0, 4}},
        {"Runs", 5, {1, 2, 3}},
        {"Alternate", 5, {0, 2, 4}},
        {"EmptyList", 0, {}},
    };
    for (const auto &c : cases) {
        Node nodes[5];
        Node *head = Chain(nodes, c.count);
        std::vector<int> asked, gone, want;
        auto drop = [&](int id) {
            return std::find(c.drop.begin(), c.drop.end(), id) != c.drop.end();
        };
        for (int i = 0; i < c.count; i++)
            if (!drop(i))
                want.push_back(i);
        // The first callback decides whether a node goes and the second receives it once it is out
        // of the list. Both record ids, so the order and number of calls can be checked
        // afterwards.
        Sys_ListUnlinkEach(
            &head, &Node::next,
            [&](const Node *n) {
                asked.push_back(n->id);
                return drop(n->id);
            },
            [&](Node *n) {
                gone.push_back(n->id);
                // The lambda holds head by reference, so it sees the list as the helper has left
                // it so far, including a head that has just moved.
                std::vector<int> now = Ids(head);
                EXPECT_EQ(std::find(now.begin(), now.end(), n->id), now.end())
                    << c.name << ": " << n->id << " still linked when gone runs";
                // The id is recorded above before it is overwritten. If the node were asked about
                // again, or were still linked at the end, -1 would turn up in the lists compared
                // below.
                n->id = -1; // as a free would
            });
        std::vector<int> all;
        for (int i = 0; i < c.count; i++)
            all.push_back(i);
        EXPECT_EQ(asked, all) << c.name << ": every node asked once, front to back";
        // Nodes go in list order, which is also id order, so the ids in a row's drop list have to
        // be ascending for this comparison to hold.
        EXPECT_EQ(gone, c.drop) << c.name;
        EXPECT_EQ(Ids(head), want) << c.name;
    }
}

} // namespace
