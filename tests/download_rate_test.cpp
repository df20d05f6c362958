// The rate floor: a connection that receives too little over the rate
// window fails, however regularly its bytes come; the count's arithmetic as
// a table, and senders of a real scripted server on a worker.
#include "download_support.h"

#include "dlrecord.h"
#include "httpclient.h"
#include "httprate.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>

using namespace vyrtest;

namespace {

double Seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes counted at times (milliseconds from the start), then one look.
struct RateRow {
    const char *name;
    std::vector<std::pair<int64_t, uint64_t>> counts;
    int64_t at;       // when the look is
    bool tooslow;     // what it says
    uint64_t moved;   // the window's bytes it reports when too slow
};

TEST(HttpRate, WindowSlidesOverTheCounts)
{
    constexpr int window = 6000, minrate = 100; // slots of 1 s; 600 bytes a window
    const RateRow rows[] = {
        {"nothing before a whole window", {}, 5999, false, 0},
        {"nothing in a whole window", {}, 6000, true, 0},
        // At 6 s the window is the five slots from 1 s on: 500 bytes are needed.
        {"just enough", {{1000, 500}}, 6000, false, 0},
        {"one byte short", {{1000, 499}}, 6000, true, 499},
        {"the first slot has left the window", {{0, 600}}, 6000, true, 0},
        {"older slots leave, newer ones stay", {{0, 600}, {5999, 10}}, 7000, true, 10},
        {"a burst early in the window counts whole", {{6500, 700}}, 11999, false, 0},
        {"the newest slot counts as far as it has run", {{6100, 550}}, 6500, false, 0},
        {"a long pause empties every slot", {{0, 10000}, {100, 10000}}, 60000, true, 0},
        {"a byte every second is a trickle", {{1000, 1}, {2000, 1}, {3000, 1}, {4000, 1},
                                             {5000, 1}, {6000, 1}}, 6000, true, 6},
    };
    for (const RateRow &r : rows) {
        HttpRate rate;
        HTTPRATE_Begin(&rate, 1000000);
        for (auto [at, bytes] : r.counts)
            HTTPRATE_Count(&rate, 1000000 + at, window, bytes);
        uint64_t moved = 12345;
        int64_t span = -1;
        EXPECT_EQ(HTTPRATE_TooSlow(&rate, 1000000 + r.at, window, minrate, &moved, &span), r.tooslow)
            << r.name;
        if (r.tooslow) {
            EXPECT_EQ(moved, r.moved) << r.name;
            EXPECT_GE(span, 5 * window / 6) << r.name;
            EXPECT_LE(span, window) << r.name;
        }
    }
}

// A server that answers with head, then sends body piece bytes at a time,
// one piece every interval milliseconds, until it is done or the client has
// gone.
ScriptServer::Responder Sender(const std::string &head, const std::string &body, size_t piece,
                               int interval)
{
    return [=](int fd, int, const std::string &) {
        if (!SendAll(fd, head))
            return true;
        for (size_t sent = 0; sent < body.size(); sent += piece) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, interval) != 0) // the client closed (or reset) its end
                return true;
            if (!SendAll(fd, body.substr(sent, piece)))
                return true;
        }
        return true;
    };
}

std::string Plain(size_t total)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
}

const std::string CHUNKED = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunked body of count chunks of size bytes each, and its last chunk.
std::string Chunks(size_t size, size_t count)
{
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    std::string chunk = line + std::string(size, 'b') + "\r\n", out;
    for (size_t i = 0; i < count; i++)
        out += chunk;
    return out + "0\r\n\r\n";
}

struct Rate : ::testing::Test {
    void TearDown() override { HTTP_SetRateLimitsForTests(0, 0); }
};

// Each sender stays well inside the silence limit (120 s, not shortened);
// only the rate floor of 1024 bytes of body a second over a window of 1.2 s
// tells them apart, whatever the chunk framing around the body adds.
TEST_F(Rate, SlowSenderEndsAtTheWindowAndOneAboveTheFloorCompletes)
{
    constexpr int window = 1200, minrate = 1024;
    struct Row {
        const char *name;
        std::string head, body;
        size_t piece;
        int interval;
        bool completes;
        uint32_t delivered; // the body's bytes, when it completes
    } rows[] = {
        {"a byte every 50 ms", Plain(100000), std::string(100000, 'b'), 1, 50, false, 0},
        {"600 bytes every 0.6 s (1000 a second)", Plain(100000), std::string(100000, 'b'), 600, 600,
         false, 0},
        {"1024 bytes every 0.2 s, 12 KiB in all", Plain(12 * 1024), std::string(12 * 1024, 'b'),
         1024, 200, true, 12 * 1024},
        // 3000 bytes a second on the wire, 500 of them body, for 4 s.
        {"one-byte chunks, 100 every 0.2 s", CHUNKED, Chunks(1, 2000), 600, 200, false, 0},
        {"256-byte chunks, 4 every 0.2 s, 12 KiB in all", CHUNKED, Chunks(256, 48),
         4 * (256 + 7), 200, true, 12 * 1024},
    };
    HTTP_SetRateLimitsForTests(window, minrate);
    for (const Row &r : rows) {
        const size_t logged = LogText().size();
        ScriptServer server(Sender(r.head, r.body, r.piece, r.interval));
        DlRecord *dl = DL_Create(server.Url("/engine").c_str());
        ASSERT_NE(dl, nullptr);
        const double began = Seconds();
        ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), nullptr), 1);
        ASSERT_TRUE(WaitFor([&] { return DL_WorkerEnded(dl); }, 20)) << r.name;
        const double took = Seconds() - began;
        const std::string log = LogText().substr(logged);
        std::printf("%s: %s after %.2f s\n", r.name,
                    dl->status.load() == DS_DONE ? "completed" : "failed", took);
        if (r.completes) {
            EXPECT_EQ(dl->status.load(), DS_DONE) << r.name << "\n" << log;
            EXPECT_EQ(dl->received.load(), r.delivered) << r.name;
            EXPECT_EQ(log.find("less than"), std::string::npos) << r.name << "\n" << log;
        } else {
            EXPECT_EQ(dl->status.load(), DS_FAILED) << r.name;
            EXPECT_GE(took, window / 1000.0) << r.name << ": never before a whole window";
            EXPECT_LT(took, window / 1000.0 + 2) << r.name << ": ended by the window";
            EXPECT_NE(log.find("HTTP: " + server.listener.Host() + " sent "), std::string::npos)
                << r.name << "\n" << log;
            EXPECT_NE(log.find(" less than 1024 bytes a second\n"), std::string::npos)
                << r.name << "\n" << log;
        }
        DL_Close(dl);
    }
}

} // namespace
