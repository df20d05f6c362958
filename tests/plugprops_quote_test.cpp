// Property values that would break out of the quotes of the command they go
// into, or bend the console line: a double quote, a carriage return, a tab,
// an escape or any other byte below 32. Refused as "$" and ";" are, on a
// running test engine (nothing reaches its input) and on a stopped context
// (nothing is stored); other text, UTF-8 included, still passes.
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::TestContext;

unsigned P(const char *name)
{
    return static_cast<unsigned>(Plug_FindProp(nullptr, name));
}

// The values a page could write, each refused.
const std::vector<std::string> hostile_values = {
    "dm4\" \"+exec x.cfg\" //", // the quotes end early and a second argument follows
    "dm4\"",
    "dm4\rquit",
    "dm4\r",
    "a\tb",
    "a\x1b[2Jb",
    "a\x01" "b",
    "\x1f",
};

// The rows whose command puts the value in quotes, and what a refused write
// answers: 1 for a row with a handler of its own (it ran and refused), 0 for
// a forwarded engine variable.
struct QuotedRow {
    const char *name;
    int refusedanswer;
};
constexpr QuotedRow quoted_rows[] = {
    {"server", 1},     {"", 1},        {"join", 1},       {"stream", 1},
    {"map", 1},        {"playername", 0}, {"skin", 0},    {"team", 0},
    {"topcolor", 0},   {"bottomcolor", 0}, {"password", 0}, {"mapsrc", 0},
    {"fullscreen", 0},
};

// A value as a failure message shows it, control bytes as \xHH.
std::string Shown(const std::string &value)
{
    std::string out;
    for (unsigned char c : value) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += c < 32 ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
    return out;
}

TEST(QuotedValues, RefusedOnARunningEngineAndNothingIsSent)
{
    EngineHome home;
    std::set<int> fds = vyrtest::OpenFds();
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(home.WaitRecorded("in vid_recenter 0 0 0 0 0x0"));
    for (const QuotedRow &row : quoted_rows)
        for (const std::string &value : hostile_values)
            EXPECT_EQ(Plug_SetString(t.ctx, P(row.name), value.c_str()), row.refusedanswer)
                << row.name << " = " << Shown(value);
    // What passes: a plain value and UTF-8, each in its command.
    EXPECT_EQ(Plug_SetString(t.ctx, P("map"), "caf\xc3\xa9"), 1);
    EXPECT_EQ(Plug_SetString(t.ctx, P("team"), "marker"), 1);
    ASSERT_TRUE(home.WaitRecorded("in team \"marker\""));
    std::vector<std::string> in = home.Recorded("in ");
    EXPECT_EQ(in, (std::vector<std::string>{"vid_recenter 0 0 0 0 0x0", "map \"caf\xc3\xa9\"",
                                            "team \"marker\""}));
    t.Release();
    EXPECT_TRUE(vyrtest::NoChildren());
    EXPECT_EQ(vyrtest::OpenFds(), fds);
}

TEST(QuotedValues, RefusedOnAStoppedContextAndNothingIsStored)
{
    TestContext t;
    ASSERT_EQ(Plug_SetString(t.ctx, P("map"), "dm4"), 1);
    for (const char *name : {"server", "", "join", "startserver", "stream", "map"})
        for (const std::string &value : hostile_values) {
            EXPECT_EQ(Plug_SetString(t.ctx, P(name), value.c_str()), 1) << name;
            EXPECT_EQ(t.ctx->mode, PM_MAP) << name << " = " << Shown(value);
            EXPECT_STREQ(t.ctx->serveraddress, "dm4") << name << " = " << Shown(value);
        }
    // A game name goes into no command: a tab there separates names as a
    // space does, and stays allowed.
    EXPECT_EQ(Plug_SetString(t.ctx, P("game"), "q2\tctf"), 1);
    EXPECT_STREQ(t.ctx->gamename, "q2\tctf");
}

} // namespace
