// The retry policy as a table: the facts of a cut, and what is done.
#include "httppolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

namespace {

// One case of the table. waitms is compared only for HV_RETRY, so the 0 of the other rows is a
// filler, not an expected wait.
struct PolicyRow {
    const char *name;
    HttpCutFacts facts;
    HttpVerdict verdict;
    int waitms; // with a first wait of 1000 ms
    bool logged;
};

// Facts of a try that moved little, as many tries in all as since the last
// renewal, and no wait asked.
constexpr HttpCutFacts Facts(HttpCut cut, bool resumable, bool inbody, bool lengthknown,
                             int retries)
{
    // The values go in by position and must follow the order of the fields in HttpCutFacts.
    // retries goes in twice, as the count since the last renewal and as the count of all tries, so
    // Moved is needed for a row where the two differ.
    return {cut, resumable, inbody, lengthknown, retries, false, retries, false, 0};
}

// The same, with what renews or bounds the count set.
constexpr HttpCutFacts Moved(HttpCutFacts f, bool progressed, int alltries)
{
    // f is the function's own copy, so a row can wrap the call around Facts. alltries stands apart
    // from retries: the slow link's row has 2 tries since the last renewal and 12 in all.
    f.progressed = progressed;
    f.alltries = alltries;
    return f;
}

// The same facts with the wait a server asked for, in milliseconds.
constexpr HttpCutFacts Asked(HttpCutFacts f, int askedms)
{
    f.askedms = askedms;
    return f;
}

// The same facts after the held bytes were already fetched whole once. This alone turns the
// CUT_NOTSTART row with tries left from HV_RETRY into HV_END.
constexpr HttpCutFacts Refetched(HttpCutFacts f)
{
    f.refetched = true;
    return f;
}

TEST(HttpPolicy, DecidesEachCutFromTheTable)
{
    // Waits double from here: retries of 0, 1 and 2 expect 1000, 2000 and 4000 ms, and 3 expects
    // HV_GIVEUP.
    constexpr int first = 1000;
    // Limits are tested from both sides: an asked wait of 60000 ms is followed and 60001 ends the
    // download. alltries leaves out the first try, so HTTP_MAX_TRIES - 1 of them and the first use
    // up the whole allowance, while HTTP_MAX_TRIES - 2 leaves one more.
    const PolicyRow rows[] = {
        {"a cut body with a length goes on after the first wait",
         Facts(CUT_LOST, true, true, true, 0), HV_RETRY, 1000, true},
        {"each later wait is twice the one before", Facts(CUT_LOST, true, true, true, 1), HV_RETRY,
         2000, true},
        {"the last try", Facts(CUT_LOST, true, true, true, 2), HV_RETRY, 4000, true},
        {"every try used", Facts(CUT_LOST, true, true, true, 3), HV_GIVEUP, 0, true},
        {"no sink that keeps its bytes", Facts(CUT_LOST, false, true, true, 0), HV_END, 0, false},
        {"a body of no known length", Facts(CUT_LOST, true, true, false, 0), HV_END, 0, false},
        {"the first connection's failure is the download's", Facts(CUT_LOST, true, false, true, 0),
         HV_END, 0, false},
        {"a try after a cut that fails before the body", Facts(CUT_LOST, true, false, false, 1),
         HV_RETRY, 2000, true},
        {"wrong pieces fetched whole at once", Facts(CUT_UNSETTLED, true, true, true, 0), HV_RETRY, 0,
         false},
        {"wrong pieces with every try used", Facts(CUT_UNSETTLED, true, true, true, 3), HV_GIVEUP, 0,
         false},
        {"held bytes not the file's start fetched whole at once",
         Facts(CUT_NOTSTART, true, false, false, 2), HV_RETRY, 0, false},
        {"held bytes not the start, every try used", Facts(CUT_NOTSTART, true, false, false, 3),
         HV_GIVEUP, 0, false},
        {"wrong pieces without a sink that keeps them", Facts(CUT_UNSETTLED, false, true, true, 0),
         HV_END, 0, false},
        {"a try that moved enough renews the count, from the first wait",
         Moved(Facts(CUT_LOST, true, true, true, 3), true, 3), HV_RETRY, 1000, true},
        {"the rate floor's end renews like any cut (a steady slow link)",
         Moved(Facts(CUT_LOST, true, true, true, 2), true, 12), HV_RETRY, 1000, true},
        {"even a try that moved enough stops at twenty in all",
         Moved(Facts(CUT_LOST, true, true, true, 0), true, HTTP_MAX_TRIES - 1), HV_GIVEUP, 0,
         true},
        {"the nineteenth try after the first is the last",
         Moved(Facts(CUT_LOST, true, true, true, 0), true, HTTP_MAX_TRIES - 2), HV_RETRY, 1000,
         true},
        {"moving enough renews nothing before the body",
         Moved(Facts(CUT_LOST, true, false, true, 3), true, 3), HV_GIVEUP, 0, true},
        {"a busy server's wait is the one it asks for",
         Asked(Facts(CUT_BUSY, true, false, true, 0), 3000), HV_RETRY, 3000, true},
        {"a busy server's wait, without a sink that keeps its bytes",
         Asked(Facts(CUT_BUSY, false, false, false, 1), 1000), HV_RETRY, 1000, true},
        {"a busy server at its last try", Asked(Facts(CUT_BUSY, true, false, true, 3), 1000),
         HV_GIVEUP, 0, true},
        {"a wait of sixty seconds is followed",
         Asked(Facts(CUT_BUSY, true, false, true, 0), 60000), HV_RETRY, 60000, true},
        {"a longer one is not", Asked(Facts(CUT_BUSY, true, false, true, 0), 60001), HV_END, 0,
         false},
        {"an expired redirected address: the first URL at once",
         Facts(CUT_EXPIRED, true, false, true, 1), HV_RETRY, 0, true},
        {"an expired address with every try used", Facts(CUT_EXPIRED, true, false, true, 3),
         HV_GIVEUP, 0, true},
        {"held bytes refused a second time end the download",
         Refetched(Facts(CUT_NOTSTART, true, false, false, 1)), HV_END, 0, false},
    };
    for (const PolicyRow &row : rows) {
        // EXPECT, not ASSERT, in the checks below: a row that fails is named and the later rows
        // still run.
        HttpDecision d = HTTPPOLICY_Decide(row.facts, first);
        EXPECT_EQ(d.verdict, row.verdict) << row.name;
        EXPECT_EQ(d.logged, row.logged) << row.name;
        if (row.verdict == HV_RETRY) {
            EXPECT_EQ(d.waitms, row.waitms) << row.name;
        }
        // For HV_END the row says nothing of tries, so that field may hold anything there.
        if (row.verdict != HV_END) {
            EXPECT_EQ(d.tries, HTTP_MAX_RETRIES) << row.name;
        }
    }
}

// A tenth of the file, or a mebibyte when that is less; a file of no known
// size needs the mebibyte.
TEST(HttpPolicy, ATryProgressedWhenItMovedATenthOrAMebibyte)
{
    // A tenth of 4096000 is 409600, so one byte less fails. A tenth of 4194304 is 419430.4, which
    // 419429 misses. At 100 MiB a tenth would be 10 MiB, so the mebibyte, 1048576, decides.
    // UINT64_MAX is the unknown size. Of 5 bytes a tenth is half a byte: 1 is enough, but 0 must
    // not pass, as it would if 5 / 10 were rounded down to 0.
    const struct {
        uint64_t moved, total;
        bool progressed;
    } rows[] = {
        {409599, 4096000, false}, {409600, 4096000, true}, {419429, 4194304, false},
        {1048575, 100u << 20, false}, {1048576, 100u << 20, true}, {1048576, UINT64_MAX, true},
        {1048575, UINT64_MAX, false}, {0, 5, false},          {1, 5, true},
    };
    for (const auto &row : rows)
        EXPECT_EQ(HTTPPOLICY_Progressed(row.moved, row.total), row.progressed)
            << row.moved << " of " << row.total;
}

// Seconds, or an HTTP date counted from the wall clock's now.
TEST(HttpPolicy, RetryAfterReadsSecondsAndDates)
{
    const time_t now = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    // The dates are read against now: 08:49:40 is 3 seconds ahead, the next day 86400, and
    // 08:49:30 has passed and gives 0, not a negative wait. A number above INT32_MAX is held to
    // it, by value and not by its digits, since the ten digits of 0000000030 still give 30. -1
    // marks a value that is not read at all: empty, a trailing space, a sign, a fraction, another
    // zone than GMT, an unknown month or the older date form with dashes.
    const struct {
        const char *value;
        int64_t seconds;
    } rows[] = {
        {"0", 0},
        {"3", 3},
        {"61", 61},
        {"9999999999", INT32_MAX},
        {"0000000030", 30},
        {"00", 0},
        {"Sun, 06 Nov 1994 08:49:40 GMT", 3},
        {"Sun, 06 Nov 1994 08:50:38 GMT", 61},
        {"Sun, 06 Nov 1994 08:49:30 GMT", 0},
        {"Mon, 07 Nov 1994 08:49:37 GMT", 86400},
        {"", -1},
        {"3 ", -1},
        {"-1", -1},
        {"1.5", -1},
        {"Sun, 06 Nov 1994 08:49:40 UTC", -1},
        {"Sun, 06 Foo 1994 08:49:40 GMT", -1},
        {"Sunday, 06-Nov-94 08:49:40 GMT", -1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(HTTPPOLICY_RetryAfter(row.value, now), row.seconds) << row.value;
}

} // namespace
