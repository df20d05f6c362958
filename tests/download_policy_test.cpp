// The retry policy as a table: the facts of a cut, and what is done.
#include "httppolicy.h"

#include <gtest/gtest.h>

namespace {

struct PolicyRow {
    const char *name;
    HttpCutFacts facts;
    HttpVerdict verdict;
    int waitms; // with a first wait of 1000 ms
    bool logged;
};

TEST(HttpPolicy, DecidesEachCutFromTheTable)
{
    constexpr int first = 1000;
    const PolicyRow rows[] = {
        {"a cut body with a length goes on after the first wait",
         {CUT_LOST, true, true, true, 0}, HV_RETRY, 1000, true},
        {"each later wait is twice the one before", {CUT_LOST, true, true, true, 1}, HV_RETRY,
         2000, true},
        {"the last try", {CUT_LOST, true, true, true, 2}, HV_RETRY, 4000, true},
        {"every try used", {CUT_LOST, true, true, true, 3}, HV_GIVEUP, 0, true},
        {"no sink that keeps its bytes", {CUT_LOST, false, true, true, 0}, HV_END, 0, false},
        {"a body of no known length", {CUT_LOST, true, true, false, 0}, HV_END, 0, false},
        {"the first connection's failure is the download's", {CUT_LOST, true, false, true, 0},
         HV_END, 0, false},
        {"a try after a cut that fails before the body", {CUT_LOST, true, false, false, 1},
         HV_RETRY, 2000, true},
        {"wrong pieces fetched whole at once", {CUT_UNSETTLED, true, true, true, 0}, HV_RETRY, 0,
         false},
        {"wrong pieces with every try used", {CUT_UNSETTLED, true, true, true, 3}, HV_GIVEUP, 0,
         false},
        {"held bytes not the file's start fetched whole at once",
         {CUT_NOTSTART, true, false, false, 2}, HV_RETRY, 0, false},
        {"held bytes not the start, every try used", {CUT_NOTSTART, true, false, false, 3},
         HV_GIVEUP, 0, false},
        {"wrong pieces without a sink that keeps them", {CUT_UNSETTLED, false, true, true, 0},
         HV_END, 0, false},
    };
    for (const PolicyRow &row : rows) {
        HttpDecision d = HTTPPOLICY_Decide(row.facts, first);
        EXPECT_EQ(d.verdict, row.verdict) << row.name;
        EXPECT_EQ(d.logged, row.logged) << row.name;
        if (row.verdict == HV_RETRY) {
            EXPECT_EQ(d.waitms, row.waitms) << row.name;
        }
        if (row.verdict != HV_END) {
            EXPECT_EQ(d.tries, HTTP_MAX_RETRIES) << row.name;
        }
    }
}

} // namespace
