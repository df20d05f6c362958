// Table tests of the memory pipe, the cookie jar and address resolution.
#include "support.h"

#include "cookies.h"
#include "netaddr.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <netinet/in.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// ---- memory pipe ----

struct PipeOp {
    char op;     // 'w' write count bytes, 'r' read count bytes
    int count;
    int result;  // what the operation returns
    size_t allocated, writepos, readpos; // the shape afterwards
};

// The operations of one case run in order on one fresh pipe, so each expected shape builds on the
// shape the operation before it left.
struct PipeCase {
    const char *name;
    std::vector<PipeOp> ops;
};

TEST(VfsPipe, GrowthAndCompactionFollowTheirRules)
{
    // In the growth case the second write needs 150 bytes of room with 100 unread, and the buffer
    // becomes 2 * 100 = 200. The last write finds 50 unread and must end at 150 + 150 = 300, which
    // is more than 2 * 50, so the buffer becomes 300. Compaction needs more than 8192 consumed
    // bytes and at least as many consumed as left: at 9999 of 20000 nothing moves, at 10000 the
    // other 10000 bytes move to the front.
    const PipeCase cases[] = {
        {"EmptyReadReturnsZero", {{'r', 10, 0, 0, 0, 0}}},
        {"ReadMoreThanHeldReturnsHeld", {{'w', 5, 5, 5, 5, 0}, {'r', 100, 5, 5, 5, 5}, {'r', 1, 0, 5, 5, 5}}},
        {"GrowthTakesTwiceTheUnread",
         {{'w', 100, 100, 100, 100, 0},
          {'w', 50, 50, 200, 150, 0},
          {'r', 100, 100, 200, 150, 100},
          {'w', 150, 150, 300, 300, 100}}},
        {"NoCompactionUpTo8192Consumed",
         {{'w', 8192 + 10, 8202, 8202, 8202, 0}, {'r', 8192, 8192, 8202, 8202, 8192}, {'r', 1, 1, 8202, 9, 0}}},
        // More than 8192 consumed, but fewer than the bytes left: no move yet.
        {"CompactionWaitsUntilConsumedCoverTheRest",
         {{'w', 20000, 20000, 20000, 20000, 0},
          {'r', 8193, 8193, 20000, 20000, 8193},
          {'r', 1806, 1806, 20000, 20000, 9999},
          {'r', 1, 1, 20000, 10000, 0}}},
        {"NegativeOrZeroCountsDoNothing", {{'w', 0, 0, 0, 0, 0}, {'w', -5, 0, 0, 0, 0}, {'r', -1, 0, 0, 0, 0}}},
    };
    for (const PipeCase &c : cases) {
        VfsFile *p = VFSPIPE_Open();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->flag, 1);
        // Holds 65536 bytes, more than the largest count in the table (20000), so no operation
        // runs past it.
        std::vector<char> buf(1 << 16, 'x');
        int64_t len = 0;
        for (size_t i = 0; i < c.ops.size(); i++) {
            const PipeOp &o = c.ops[i];
            int r = o.op == 'w' ? p->WriteBytes(p, buf.data(), o.count) : p->ReadBytes(p, buf.data(), o.count);
            // Adds up what the operations returned and not what was asked for, so a short read
            // (100 asked, 5 given) still leaves the right expected length.
            len += o.op == 'w' ? r : -r;
            VfsPipeShape s = VFSPIPE_ShapeForTests(p);
            EXPECT_EQ(r, o.result) << c.name << " op " << i;
            EXPECT_EQ(s.allocated, o.allocated) << c.name << " op " << i;
            EXPECT_EQ(s.writepos, o.writepos) << c.name << " op " << i;
            EXPECT_EQ(s.readpos, o.readpos) << c.name << " op " << i;
            EXPECT_EQ(p->GetLen(p), len) << c.name << " op " << i;
        }
        EXPECT_EQ(p->Close(p), 1);
    }
}

// Runs random writes and reads against the pipe and a deque side by side. The deque is the plain
// model of a byte queue, so a byte lost, doubled or moved wrongly by a growth or a compaction
// shows up as a mismatch at the front.
TEST(VfsPipe, BytesComeOutInOrderAcrossGrowthsAndCompactions)
{
    VfsFile *p = VFSPIPE_Open();
    std::deque<unsigned char> model;
    // The fixed seed gives the same sequence of operations on each run, so a failing round can be
    // reached again.
    std::mt19937 rng(7);
    // Wraps from 255 to 0 on purpose; only the order of the bytes matters, and the model holds the
    // same wrapped values.
    unsigned char next = 0;
    std::vector<unsigned char> buf(70000);
    for (int round = 0; round < 3000; round++) {
        // From 0 to 19999, so empty operations occur too and buf (70000) is large enough for
        // either direction.
        int count = static_cast<int>(rng() % 20000);
        if (rng() % 2) {
            for (int i = 0; i < count; i++)
                buf[static_cast<size_t>(i)] = next++;
            ASSERT_EQ(p->WriteBytes(p, buf.data(), count), count);
            model.insert(model.end(), buf.begin(), buf.begin() + count);
        } else {
            int n = p->ReadBytes(p, buf.data(), count);
            // A read gives the smaller of the count asked for and the bytes held: with 300 held,
            // asking for 5000 must return 300.
            ASSERT_EQ(static_cast<size_t>(n), std::min<size_t>(static_cast<size_t>(count), model.size()));
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(buf[static_cast<size_t>(i)], model.front()) << "round " << round;
                model.pop_front();
            }
        }
        ASSERT_EQ(p->GetLen(p), static_cast<int64_t>(model.size()));
    }
    p->Close(p);
}

// The writer runs on a thread of its own while the test's thread reads, with no lock on the test's
// side, so the pipe itself has to keep the two apart.
TEST(VfsPipe, OneWriterAndOneReaderAtOnce)
{
    VfsFile *p = VFSPIPE_Open();
    // 4194304 bytes, a multiple of 4096, so the writer's 1024 blocks end exactly at the total.
    constexpr int total = 4 << 20;
    std::thread writer([p] {
        std::vector<unsigned char> buf(4096);
        for (int done = 0; done < total; done += 4096) {
            // Each byte follows from its position in the stream, so the reader can work out what
            // to expect without sharing data with the writer. As 31 is odd, the pattern repeats
            // only after 256 bytes.
            for (int i = 0; i < 4096; i++)
                buf[static_cast<size_t>(i)] = static_cast<unsigned char>((done + i) * 31);
            p->WriteBytes(p, buf.data(), 4096);
        }
    });
    // 5000 is not a multiple of the writer's 4096, so reads can start and end inside a written
    // block.
    std::vector<unsigned char> buf(5000);
    int got = 0;
    bool ok = true;
    // A read from an empty pipe returns 0 and the loop simply tries again; it ends only when the
    // whole total has come out.
    while (got < total) {
        int n = p->ReadBytes(p, buf.data(), 5000);
        for (int i = 0; i < n; i++)
            ok = ok && buf[static_cast<size_t>(i)] == static_cast<unsigned char>((got + i) * 31);
        got += n;
    }
    // The writer uses p, so it must have ended before the length is checked and the pipe closed.
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(p->GetLen(p), 0);
    p->Close(p);
}

// The pipe holds bytes for a reader only: it takes no size hint and keeps
// nothing across transfers, so the reader never asks it for either.
TEST(VfsPipe, TakesNoHintAndKeepsNothingAcrossTransfers)
{
    VfsFile *p = VFSPIPE_Open();
    EXPECT_EQ(p->Expect, nullptr);
    EXPECT_EQ(p->resume, nullptr);
    p->Close(p);
}

// ---- cookie jar ----

std::string Render(const char *host, int scope = 0, int size = 8192)
{
    // The '#' filling makes bytes the renderer did not write visible, and the 16 spare bytes lie
    // beyond the size it is told. The result is read up to the first NUL, so size must be at least
    // 1 for the renderer to have written one.
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1) + 16, '#');
    Cookie_Regurgitate(host, scope, buf.data(), size);
    return std::string(buf.data());
}

// Hands the whole text over as a range of start and end pointers, in scope 0; the tests that need
// a shorter range call Cookie_Parse themselves.
void Parse(const char *host, const std::string &text)
{
    Cookie_Parse(host, 0, text.data(), text.data() + text.size());
}

// The jar is one list for the whole process, so it is emptied before and after each test;
// otherwise cookies of one test would be rendered in the next.
struct Jar : ::testing::Test {
    void SetUp() override { Cookie_Monster(); }
    void TearDown() override { Cookie_Monster(); }
};

TEST_F(Jar, LockExistsFromLoad)
{
    EXPECT_NE(com_resourcemutex, nullptr);
}

// A fed cookie goes to the front of the list, which is why the rendered line names the newest
// first.
TEST_F(Jar, FeedStoresReplacesAndDeletes)
{
    Cookie_Feed("h", 0, "a", "1");
    Cookie_Feed("h", 0, "b", "2");
    EXPECT_EQ(Render("h"), "Cookie: b=2; a=1\r\n");
    Cookie_Feed("h", 0, "a", "3"); // same key: replaced, moves to the front
    EXPECT_EQ(Render("h"), "Cookie: a=3; b=2\r\n");
    // Walks the list itself, because a stale second "a" might be hidden by the rendering but not
    // by the count.
    int n = 0;
    for (Cookie *c = cookies; c; c = c->next)
        n++;
    EXPECT_EQ(n, 2);
    Cookie_Feed("h", 0, "a", "");      // empty value deletes
    Cookie_Feed("h", 0, "zz", "");     // not in the jar: nothing changes
    Cookie_Feed("h", 0, "b", nullptr); // null deletes too
    EXPECT_EQ(Render("h"), "");
    EXPECT_EQ(cookies, nullptr);
}

// The server is compared as plain text: "host:8080" and "HOST" are both different servers from
// "host", and a scope of 1 keeps a cookie apart from scope 0 under the same name.
TEST_F(Jar, OnlyTheSameServerTextAndScopeAreRendered)
{
    Cookie_Feed("host:8080", 0, "a", "1");
    Cookie_Feed("HOST", 0, "b", "2");
    Cookie_Feed("host", 1, "c", "3");
    Cookie_Feed("host", 0, "d", "4");
    EXPECT_EQ(Render("host"), "Cookie: d=4\r\n");
    EXPECT_EQ(Render("host:8080"), "Cookie: a=1\r\n");
    EXPECT_EQ(Render("host", 1), "Cookie: c=3\r\n");
    EXPECT_EQ(Render("other"), "");
}

// The fixed part takes 11 bytes: "Cookie: " is 8, the line end 2 and the final NUL 1. With
// "name=value" that makes 21, so a size of 20 drops the cookie but keeps the frame around it.
TEST_F(Jar, RenderStopsWhereTheBufferEnds)
{
    Cookie_Feed("h", 0, "name", "value"); // "name=value" is 10 characters
    struct Row {
        int size;
        std::string want;
    } rows[] = {
        {10, ""},                      // less than "Cookie: " and the line end
        {11, "Cookie: \r\n"},          // the first cookie does not fit
        {21, "Cookie: name=value\r\n"}, // exactly fits
        {20, "Cookie: \r\n"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(Render("h", 0, r.size), r.want) << r.size;
    // The newer "x=y" comes first. The next two sizes are 21 and 26: after the fixed 11, the 3 of
    // "x=y" and the 2 of "; ", they leave 5 and 10 bytes for a cookie that needs 10.
    Cookie_Feed("h", 0, "x", "y");
    // "Cookie: x=y" fits, then "; " and "name=value" does not: the separator stays.
    EXPECT_EQ(Render("h", 0, 3 + 8 + 3 + 2 + 5), "Cookie: x=y; \r\n");
    EXPECT_EQ(Render("h", 0, 3 + 8 + 3 + 2 + 10), "Cookie: x=y; name=value\r\n");
}

TEST_F(Jar, RenderWithSizeBelowOneWritesNothing)
{
    Cookie_Feed("h", 0, "a", "1");
    char buf[4] = {'#', '#', '#', 0};
    Cookie_Regurgitate("h", 0, buf, 0);
    Cookie_Regurgitate("h", 0, buf, -5);
    EXPECT_STREQ(buf, "###");
    // A size of 1 has room for the NUL alone, so the text becomes empty, whereas 0 and -5 leave
    // the buffer as it was.
    Cookie_Regurgitate("h", 0, buf, 1);
    EXPECT_STREQ(buf, "");
}

// Spaces before the name are skipped, but those behind it and around the value stay. The name ends
// at the first "=", so "k=v=w" gives "v=w", and the value ends at ";". A ";" before any "=" means
// nothing is stored, even if a pair follows.
TEST_F(Jar, ParseTakesNameAndValueOfTheRange)
{
    struct Row {
        const char *text;
        const char *name;  // null: nothing stored
        const char *value;
    } rows[] = {
        {"   sid=abc; Path=/; HttpOnly", "sid", "abc"},
        {"k=v=w", "k", "v=w"},
        {"=anon", "", "anon"},
        {" a b = c d ;x", "a b ", " c d "},
        {"novalue", nullptr, nullptr},
        {"   ", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"flag; a=b", nullptr, nullptr},
    };
    for (const Row &r : rows) {
        // Empties the jar for each row, so a row that stores nothing is not judged by the cookie
        // of the row before.
        Cookie_Monster();
        std::string text = r.text;
        Parse("h", text);
        if (!r.name) {
            EXPECT_EQ(cookies, nullptr) << r.text;
            continue;
        }
        ASSERT_NE(cookies, nullptr) << r.text;
        EXPECT_STREQ(cookies->name, r.name) << r.text;
        EXPECT_STREQ(cookies->value, r.value) << r.text;
        EXPECT_STREQ(cookies->host, "h");
        EXPECT_EQ(cookies->next, nullptr);
    }
}

TEST_F(Jar, ParseWithEmptyValueDeletesAndNeverWritesTheRange)
{
    Cookie_Feed("h", 0, "a", "1");
    Cookie_Feed("h", 0, "b", "2");
    const std::string header = "a=; Path=/\r\nb=\r\n";
    std::string copy = header;
    // The first range is "a=; Path=/" (offsets 0 to 9) and the second "b=" (12 and 13), both
    // without their line ends. Each has an empty value and so deletes its cookie.
    Cookie_Parse("h", 0, copy.data(), copy.data() + 10);
    Cookie_Parse("h", 0, copy.data() + 12, copy.data() + 14);
    EXPECT_EQ(copy, header);
    EXPECT_EQ(Render("h"), "");
}

TEST_F(Jar, ParseReadsOnlyItsRange)
{
    // The range ends before the ";" and "=" that follow it in memory.
    std::string text = "abc=12;x";
    // Five bytes are "abc=1", so the value must be "1" although a "2" follows in memory.
    Cookie_Parse("h", 0, text.data(), text.data() + 5);
    ASSERT_NE(cookies, nullptr);
    EXPECT_STREQ(cookies->value, "1");
    Cookie_Monster();
    std::string noeq = "abc=1";
    Cookie_Parse("h", 0, noeq.data(), noeq.data() + 3);
    EXPECT_EQ(cookies, nullptr);
}

// Each thread replaces a cookie of its own name 500 times while rendering the shared list, so
// inserts, removals and walks overlap. Four names must leave four cookies after 2000 feeds.
TEST_F(Jar, FeedingFromManyThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string name = "n" + std::to_string(t);
            char buf[256];
            for (int i = 0; i < 500; i++) {
                Cookie_Feed("h", 0, name.c_str(), std::to_string(i).c_str());
                Cookie_Regurgitate("h", 0, buf, sizeof buf);
            }
        });
    for (auto &t : threads)
        t.join();
    int n = 0;
    for (Cookie *c = cookies; c; c = c->next)
        n++;
    EXPECT_EQ(n, 4);
}

// ---- address resolution ----

struct AddrRow {
    const char *text;
    // For rows with 0 here the fields behind it are not looked at.
    int ok;
    int family;
    int port;
    const char *address; // numeric form
};

// The second argument, 80, is the port used when the text names none, and also when it names port
// 0. "::1" without brackets is read as an address as a whole, not as a host with a port.
TEST(NetAddr, ResolvesLiteralsAndLoopbackNames)
{
    const AddrRow rows[] = {
        {"127.0.0.1", 1, AF_INET, 80, "127.0.0.1"},
        {"127.0.0.1:81", 1, AF_INET, 81, "127.0.0.1"},
        {"127.0.0.1:0", 1, AF_INET, 80, "127.0.0.1"},
        {"localhost", 1, AF_INET, 80, "127.0.0.1"},
        {"localhost:8080", 1, AF_INET, 8080, "127.0.0.1"},
        {"[::1]:81", 1, AF_INET6, 81, "::1"},
        {"[::1]", 1, AF_INET6, 80, "::1"},
        {"::1", 1, AF_INET6, 80, "::1"},
        {"[::1", 0, 0, 0, nullptr},
        {"127.0.0.1:notaport", 0, 0, 0, nullptr},
        {"no-such-host.invalid", 0, 0, 0, nullptr},
    };
    for (const AddrRow &r : rows) {
        sockaddr_storage ss;
        // A filling that is neither zero nor a likely address, so storage cleared by a failed call
        // can be told from storage left alone.
        std::memset(&ss, 0xab, sizeof ss);
        int family = -1, len = -1;
        EXPECT_EQ(NET_StringToSockaddr2(r.text, 80, &ss, &family, &len, 1), r.ok) << r.text;
        if (!r.ok) {
            // A failed call clears the storage but must leave family and length at the -1 set
            // above.
            EXPECT_EQ(family, -1) << r.text;
            EXPECT_EQ(len, -1) << r.text;
            const auto *bytes = reinterpret_cast<const unsigned char *>(&ss);
            EXPECT_TRUE(std::all_of(bytes, bytes + sizeof ss, [](unsigned char b) { return b == 0; }))
                << r.text << ": storage not zero-filled";
            continue;
        }
        EXPECT_EQ(family, r.family) << r.text;
        char text[64] = "";
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            // The size of a sockaddr_in; the IPv6 branch expects the 28 of a sockaddr_in6.
            EXPECT_EQ(len, 16);
            EXPECT_EQ(ntohs(in->sin_port), r.port) << r.text;
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            EXPECT_EQ(len, 28);
            EXPECT_EQ(ntohs(in6->sin6_port), r.port) << r.text;
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        EXPECT_STREQ(text, r.address) << r.text;
    }
}

// Empty text is refused before the storage is cleared, unlike text that fails to resolve, which
// zero-fills it.
TEST(NetAddr, EmptyTextLeavesStorageUntouchedAndNullOutputsAreAllowed)
{
    sockaddr_storage ss;
    std::memset(&ss, 0xab, sizeof ss);
    EXPECT_EQ(NET_StringToSockaddr2("", 80, &ss, nullptr, nullptr, 1), 0);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&ss)[0], 0xab);
    EXPECT_EQ(NET_StringToSockaddr2("127.0.0.1", 80, &ss, nullptr, nullptr, 1), 1);
}

} // namespace
