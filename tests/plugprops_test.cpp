// The property table and the typed accessors, on contexts that are not
// running and on a running test engine.
#include "hostfuncs.h"
#include "launch_support.h"
#include "plugprops.h"
#include "sys_plugvyr.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::TestContext;

// Gives the index of a property by name, or -1 for an unknown one. Passed on as unsigned, -1
// becomes the largest value, which the accessors refuse, so a misspelt name in a test shows up as
// an answer of 0.
int P(const char *name)
{
    return Plug_FindProp(nullptr, name);
}

// Reads a property as text into a string the test owns. A read that is refused and one that
// succeeds with a null pointer give different marker texts, so neither is mistaken for an empty
// value.
std::string GetText(PlugContext *ctx, const char *name)
{
    char *text = nullptr;
    if (!Plug_GetString(ctx, static_cast<unsigned>(P(name)), &text))
        return "<refused>";
    // The copy has to be made before the text is handed back on the next line; after that the
    // pointer must not be read.
    std::string out = text ? text : "<null>";
    Plug_GotString(text);
    return out;
}

TEST(PropertyTable, Lookup)
{
    // Names match whatever their case, and the empty name is a property of its own at index 0. The
    // engine's own variable names, such as "vid_fullscreen", are not property names and give -1.
    struct Row {
        const char *name;
        int index;
    } rows[] = {
        {"", 0},          {"server", 1},   {"SeRvEr", 1},      {"RUNNING", 2},
        {"join", 4},      {"playername", 5}, {"skin", 6},      {"password", 10},
        {"mapsrc", 11},   {"fullscreen", 12}, {"availver", 15}, {"build", 21},
        {"ended", 22},    {"ENDED", 22},
        {"status", PLUG_PROP_STATUS}, {"BoxBgColor", PLUG_PROP_BOXBGCOLOR},
        {"boxfgcolor", PLUG_PROP_BOXFGCOLOR}, {"boxmessage", PLUG_PROP_BOXMESSAGE},
        {"name", -1},     {"vid_fullscreen", -1}, {"cl_download_mapsrc", -1}, {"nope", -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(P(r.name), r.index) << "\"" << r.name << "\"";
    EXPECT_EQ(Plug_FindProp(nullptr, nullptr), -1);
}

TEST(PropertyTable, ReadsOfEachKind)
{
    TestContext t;
    float f = 0;
    EXPECT_EQ(Plug_GetFloat(t.ctx, P("plugver"), &f), 1);
    EXPECT_EQ(f, 10500.0f);
    EXPECT_EQ(GetText(t.ctx, "plugver"), "<refused>") << "no conversion between kinds";
    // 7 is a value no read here would give, so finding it again after the refused read shows that
    // a refusal leaves the caller's variable alone.
    int32_t i = 7;
    EXPECT_EQ(Plug_GetInteger(t.ctx, P("server"), &i), 0);
    EXPECT_EQ(i, 7);
    EXPECT_EQ(Plug_GetInteger(t.ctx, P("running"), &i), 1);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(Plug_GetInteger(t.ctx, P("ended"), &i), 1);
    EXPECT_EQ(i, PLUG_ENDED_NONE) << "before any start";
    EXPECT_EQ(GetText(t.ctx, "ended"), "<refused>");

    std::string build = GetText(t.ctx, "build");
    // "VYR " is 4 characters, a date such as "Jan  1 2000" is 11, a space 1 and the time 8: 24
    // together.
    EXPECT_EQ(build.size(), 24u);
    EXPECT_EQ(build.compare(0, 4, "VYR "), 0) << build;
    // The first place of the day may be a space, since a day below 10 is padded with one and not
    // with a zero.
    EXPECT_TRUE(std::regex_match(
        build, std::regex("VYR [A-Z][a-z]{2} [ 123][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << build;

    // The count itself is the first index past the end, and -1 as unsigned is what a failed lookup
    // turns into. Every accessor must refuse these before it looks into the table.
    for (unsigned bad : {static_cast<unsigned>(PLUG_PROPERTY_COUNT), static_cast<unsigned>(-1),
                         1000u}) {
        char *text = nullptr;
        EXPECT_EQ(Plug_GetString(t.ctx, bad, &text), 0);
        EXPECT_EQ(Plug_GetFloat(t.ctx, bad, &f), 0);
        EXPECT_EQ(Plug_GetInteger(t.ctx, bad, &i), 0);
        EXPECT_EQ(Plug_SetString(t.ctx, bad, "x"), 0);
        EXPECT_EQ(Plug_SetInteger(t.ctx, bad, 1), 0);
        EXPECT_EQ(Plug_SetFloat(t.ctx, bad, 1), 0);
        EXPECT_EQ(Plug_SetWString(t.ctx, bad, L"x"), 0);
    }
    // From here the index is good and the context or the value is null, so the refusal must come
    // from the null check.
    char *text = nullptr;
    EXPECT_EQ(Plug_GetString(nullptr, 1, &text), 0);
    EXPECT_EQ(Plug_SetString(nullptr, 1, "x"), 0);
    EXPECT_EQ(Plug_SetInteger(nullptr, 2, 1), 0);
    EXPECT_EQ(Plug_SetFloat(nullptr, 17, 1), 0);
    EXPECT_EQ(Plug_SetString(t.ctx, 1, nullptr), 0);
}

// The status text reads as it is and takes no write of any kind.
TEST(PropertyTable, StatusIsReadOnly)
{
    TestContext t;
    EXPECT_EQ(GetText(t.ctx, "status"), "");
    // Written straight into the context, because no setter takes this property.
    Q_strncpyz(t.ctx->statusmessage, "Download pending. At 5 of 9.", PLUG_TEXT_FIELD);
    EXPECT_EQ(GetText(t.ctx, "status"), "Download pending. At 5 of 9.");
    EXPECT_EQ(Plug_SetString(t.ctx, PLUG_PROP_STATUS, "mine"), 0);
    EXPECT_EQ(Plug_SetInteger(t.ctx, PLUG_PROP_STATUS, 1), 0);
    EXPECT_EQ(Plug_SetFloat(t.ctx, PLUG_PROP_STATUS, 1), 0);
    EXPECT_EQ(Plug_SetWString(t.ctx, PLUG_PROP_STATUS, L"mine"), 0);
    EXPECT_EQ(GetText(t.ctx, "status"), "Download pending. At 5 of 9.");
    // The same through the table a host has.
    const PlugHostFuncs *f = Plug_GetFuncs(PLUG_FUNCS_VERSION);
    // The host's way: the text comes from one slot of the table and goes back through another,
    // GotString, once it has been read.
    char *text = nullptr;
    ASSERT_EQ(f->GetString(t.ctx, PLUG_PROP_STATUS, &text), 1);
    EXPECT_STREQ(text, "Download pending. At 5 of 9.");
    f->GotString(text);
    EXPECT_EQ(f->SetString(t.ctx, static_cast<unsigned>(f->FindProp(t.ctx, "STATUS")), "x"), 0);
}

// The face's colours take "#rrggbb" and "r,g,b"; anything else keeps the
// colour before. The message is cut to 255 characters, control bytes as '?'.
TEST(PropertyTable, FaceColoursAndMessage)
{
    TestContext t;
    // A colour that was never set reads as an empty string, not as some "#rrggbb", so a page can
    // tell the default from a chosen colour.
    EXPECT_EQ(GetText(t.ctx, "boxbgcolor"), "") << "the default";
    // Hex digits may be of either case and read back in lower case; "255,0,7" becomes ff, 00, 07.
    // The list form takes no spaces, no sign, no trailing comma, no part above 255 and no part
    // padded to four digits.
    struct Case {
        const char *value;
        const char *reads; // after the write, which follows "#102030"
    } cases[] = {
        {"#A0b1C2", "#a0b1c2"}, {"255,0,7", "#ff0007"},  {"0,0,0", "#000000"},
        {"#12345", "#102030"},  {"#1234567", "#102030"}, {"#12345g", "#102030"},
        {"256,0,0", "#102030"}, {"1,2", "#102030"},      {"1,2,3,", "#102030"},
        {" 1,2,3", "#102030"},  {"1, 2,3", "#102030"},   {"-1,2,3", "#102030"},
        {"red", "#102030"},     {"", "#102030"},         {"0001,2,3", "#102030"},
    };
    for (const char *name : {"boxbgcolor", "boxfgcolor"}) {
        for (const Case &c : cases) {
            // Puts a known colour in place before each case. A refused value then reads back as
            // "#102030", whatever the case before it left.
            ASSERT_EQ(Plug_SetString(t.ctx, P(name), "#102030"), 1);
            // The setter answers 1 for a refused colour as well, so only the read on the next line
            // tells whether it was taken.
            EXPECT_EQ(Plug_SetString(t.ctx, P(name), c.value), 1) << c.value;
            EXPECT_EQ(GetText(t.ctx, name), c.reads) << name << " = \"" << c.value << "\"";
        }
    }
    // Three control bytes are replaced one for one: the tab, the escape and 0x7f, which counts as
    // a control byte although it lies above 32. The printable "[31m" stays.
    EXPECT_EQ(Plug_SetString(t.ctx, P("boxmessage"), "Join\tthe\x1b[31m game\x7f"), 1);
    EXPECT_EQ(GetText(t.ctx, "boxmessage"), "Join?the?[31m game?");
    EXPECT_EQ(Plug_SetString(t.ctx, P("boxmessage"), std::string(300, 'm').c_str()), 1);
    EXPECT_EQ(GetText(t.ctx, "boxmessage"), std::string(255, 'm'));
}

TEST(PropertyTable, SettingsOnAContextThatIsNotRunning)
{
    TestContext t;
    PlugContext *ctx = t.ctx;
    EXPECT_EQ(Plug_SetString(ctx, P("server"), "host:27500"), 1);
    EXPECT_EQ(ctx->mode, PM_JOIN);
    EXPECT_EQ(GetText(ctx, "server"), "host:27500");
    // The empty name and "server" read the same stored address.
    EXPECT_EQ(GetText(ctx, ""), "host:27500");
    EXPECT_EQ(Plug_SetString(ctx, P("stream"), "1@qtv:27599"), 1);
    EXPECT_EQ(ctx->mode, PM_STREAM) << "the last write wins";
    // Server, stream and map share one address field, and the mode says how it is to be used. That
    // is why a later write replaces an earlier one of another kind, and why "startserver" reads
    // the stream's target here.
    EXPECT_EQ(GetText(ctx, "startserver"), "1@qtv:27599");
    EXPECT_EQ(Plug_SetString(ctx, P("map"), "dm4"), 1);
    EXPECT_EQ(ctx->mode, PM_MAP);

    // Refused texts: the setter still says 1, nothing changes.
    for (const char *bad : {"a;b", "$x", "a\nb"}) {
        // The answer 1 only says that the property's own handler ran. Mode and address are checked
        // together because a handler that set the mode before refusing the text would leave the
        // two at odds.
        EXPECT_EQ(Plug_SetString(ctx, P("server"), bad), 1);
        EXPECT_EQ(Plug_SetString(ctx, P("stream"), bad), 1);
        EXPECT_EQ(ctx->mode, PM_MAP);
        EXPECT_STREQ(ctx->serveraddress, "dm4");
    }

    EXPECT_EQ(Plug_SetString(ctx, P("game"), "q2"), 1);
    EXPECT_STREQ(ctx->gamename, "q2");
    // A game name may hold no path separator, dot, colon or semicolon, so it cannot point outside
    // its own directory or add a second command.
    for (const char *bad : {"../q2", "q2.pak", "c:q2", "a/b", "a\\b", "q;2"}) {
        EXPECT_EQ(Plug_SetString(ctx, P("game"), bad), 1);
        EXPECT_STREQ(ctx->gamename, "q2") << bad;
    }
    EXPECT_EQ(Plug_SetWString(ctx, P("game"), L"hexen2"), 1);
    EXPECT_STREQ(ctx->gamename, "hexen2");
    EXPECT_EQ(Plug_SetWString(ctx, P("game"), L"caf\u00e9"), 0) << "no conversion in this locale";
    // 1024 characters and the terminator need 1025 places and are refused whole, not cut. With
    // 1023 the text and its terminator take exactly 1024, and the write passes.
    std::wstring longtext(1024, L'x');
    EXPECT_EQ(Plug_SetWString(ctx, P("game"), longtext.c_str()), 0) << "does not fit";
    longtext.resize(1023);
    EXPECT_EQ(Plug_SetWString(ctx, P("splash"), longtext.c_str()), 1);
    EXPECT_EQ(Plug_SetWString(ctx, P("game"), nullptr), 0);

    EXPECT_EQ(Plug_SetString(ctx, P("datadownload"), "http://x/m"), 1);
    EXPECT_STREQ(ctx->datadownload, "http://x/m");
    // An empty text is a value like any other here: it clears the field and is not taken as
    // nothing to do.
    EXPECT_EQ(Plug_SetString(ctx, P("datadownload"), ""), 1);
    EXPECT_STREQ(ctx->datadownload, "");

    // Over-long narrow texts are cut to 255 characters, unlike the wide ones above, which are
    // refused when they do not fit.
    std::string s300(300, 's');
    EXPECT_EQ(Plug_SetString(ctx, P("stream"), s300.c_str()), 1);
    EXPECT_EQ(std::string(ctx->serveraddress), s300.substr(0, 255));
    EXPECT_EQ(Plug_SetString(ctx, P("splash"), s300.c_str()), 1);
    EXPECT_EQ(std::string(ctx->splashurl), s300.substr(0, 255));

    // Forwarded rows need a running engine; rows without a way in refuse.
    EXPECT_EQ(Plug_SetString(ctx, P("playername"), "bob"), 0);
    // The setter answers 0 because there is no engine to forward to; nothing is kept for a later
    // start.
    EXPECT_EQ(Plug_SetInteger(ctx, P("topcolor"), 4), 0);
    EXPECT_EQ(Plug_SetFloat(ctx, P("fullscreen"), 1), 0);
    EXPECT_EQ(Plug_SetInteger(ctx, P("server"), 4), 0);
    EXPECT_EQ(Plug_SetString(ctx, P("build"), "x"), 0);
    EXPECT_EQ(Plug_SetString(ctx, P("plugver"), "1"), 0);
    // Read only, as plugver: no kind of write is taken.
    EXPECT_EQ(Plug_SetString(ctx, P("ended"), "1"), 0);
    EXPECT_EQ(Plug_SetInteger(ctx, P("ended"), 1), 0);
    EXPECT_EQ(Plug_SetFloat(ctx, P("ended"), 1), 0);
    EXPECT_EQ(Plug_SetWString(ctx, P("ended"), L"1"), 0);
    EXPECT_EQ(ctx->ended, PLUG_ENDED_NONE);
}

TEST(PropertyTable, NumbersAcrossKinds)
{
    TestContext t;
    PlugContext *ctx = t.ctx;
    float f = 0;
    EXPECT_EQ(Plug_SetString(ctx, P("multiple"), "1"), 1) << "text through the float handler";
    EXPECT_EQ(ctx->multipleinstances, 1);
    EXPECT_EQ(Plug_GetFloat(ctx, P("multiple"), &f), 1);
    EXPECT_EQ(f, 1.0f);
    // NaN counts as off. Any plain comparison with 0 would call it different from 0, so it needs a
    // case of its own.
    EXPECT_EQ(Plug_SetFloat(ctx, P("multiple"), NAN), 1);
    EXPECT_EQ(ctx->multipleinstances, 0);
    // The flag is stored as 0 or 1, not as the number written: -3 becomes 1.
    EXPECT_EQ(Plug_SetInteger(ctx, P("multiple"), -3), 1);
    EXPECT_EQ(ctx->multipleinstances, 1);
    EXPECT_EQ(Plug_SetString(ctx, P("multiple"), "0"), 1);
    EXPECT_EQ(ctx->multipleinstances, 0);

    // 10500 is the plug-in's own version, as "plugver" reads, so it is no newer one and 0 is
    // stored. 10501 is one above and is kept as it is.
    EXPECT_EQ(Plug_SetString(ctx, P("availver"), "10500"), 1);
    EXPECT_EQ(ctx->availableversion, 0.0f);
    EXPECT_EQ(Plug_SetInteger(ctx, P("availver"), 10501), 1);
    EXPECT_EQ(ctx->availableversion, 10501.0f);
    EXPECT_EQ(Plug_SetFloat(ctx, P("availver"), NAN), 1);
    EXPECT_TRUE(std::isnan(ctx->availableversion));
    EXPECT_EQ(Plug_SetString(ctx, P("availver"), "1e300"), 1) << "beyond float: no undefined cast";
    EXPECT_TRUE(std::isinf(ctx->availableversion));

    // Floats reaching the integer handler of "running": NaN, 0.9 and
    // negative fractions are 0, so nothing starts on a stopped context.
    for (float v : {NAN, 0.9f, -0.5f, 0.0f}) {
        // The write is accepted, as the answer 1 shows; it is the value, cut towards zero, that
        // asks for nothing.
        EXPECT_EQ(Plug_SetFloat(ctx, P("running"), v), 1);
        EXPECT_EQ(ctx->running, 0) << v;
    }
}

TEST(PropertyTable, NumbersNarrowToFloatWithoutAnUndefinedCast)
{
    // The fourth row is FLT_MAX written out as a double, the largest value that must stay finite.
    // 1e-50 lies below the smallest float and becomes 0.
    const struct {
        double in;
        float want;
    } rows[] = {
        {0.0, 0.0f},
        {-2.5, -2.5f},
        {0.1, 0.1f},
        {3.4028234663852886e38, FLT_MAX},
        {-3.4028234663852886e38, -FLT_MAX},
        {3.4028235e38, INFINITY}, // rounds to FLT_MAX, yet lies beyond it
        {1e300, INFINITY},
        {-1e300, -INFINITY},
        {INFINITY, INFINITY},
        {-INFINITY, -INFINITY},
        {1e-50, 0.0f},
    };
    // Casting a double outside float's range is undefined in C++, so the range has to be tested
    // before the cast. Exact equality is meant: infinities compare equal to themselves.
    for (const auto &r : rows)
        EXPECT_EQ(Plug_NarrowToFloat(r.in), r.want) << r.in;
    // NaN is not equal even to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(Plug_NarrowToFloat(NAN)));
}

// A started test engine that echoes nothing and records every line it reads.
struct RunningEngine : ::testing::Test {
    // Declared before the context so that it is set up first and, as members are destroyed in
    // reverse order, is still there while the context goes away.
    EngineHome home;
    TestContext t;
    void SetUp() override
    {
        // The window is given before the start, so it is only recorded. The start then sends it as
        // the first command, which is the line waited for below.
        ASSERT_EQ(Plug_ChangeWindow(t.ctx, reinterpret_cast<void *>(0x4a00003), 1, 2, 320, 240), 1);
        // Text, with trailing letters, through the integer handler: starts it.
        ASSERT_EQ(Plug_SetString(t.ctx, P("running"), "1abc"), 1);
        ASSERT_EQ(t.ctx->running, 1);
        // Waits until the engine has really read a line. A fatal failure in this method keeps the
        // test body from running, so the tests may rely on a live engine.
        ASSERT_TRUE(home.WaitRecorded("in vid_recenter 1 2 320 240 0x4a00003"));
    }
    // Writes a last marker and returns every line the engine read up to it.
    std::vector<std::string> Inputs()
    {
        Plug_SetString(t.ctx, P("team"), "marker");
        EXPECT_TRUE(home.WaitRecorded("in team \"marker\""));
        std::vector<std::string> in = home.Recorded("in ");
        // The marker is the last line and belongs to this helper, so it is taken off before the
        // test compares.
        in.pop_back();
        return in;
    }
};

TEST_F(RunningEngine, WritesReachTheEngineAsTheirCommands)
{
    PlugContext *ctx = t.ctx;
    std::string s300(300, 's');
    EXPECT_EQ(Plug_SetString(ctx, P("playername"), "Bob"), 1);
    EXPECT_EQ(Plug_SetInteger(ctx, P("topcolor"), 4), 1);
    // A number is sent in the form of the kind it was written as: this float arrives as
    // "1.000000", the integer above as "4".
    EXPECT_EQ(Plug_SetFloat(ctx, P("fullscreen"), 1), 1);
    EXPECT_EQ(Plug_SetFloat(ctx, P("bottomcolor"), 1.5f), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("mapsrc"), "http://maps/"), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("server"), "other:27500"), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("join"), "third:27500"), 1);
    // On a running engine all 300 characters go out in the command; the cut to 255 applies to what
    // a stopped context stores.
    EXPECT_EQ(Plug_SetString(ctx, P("stream"), s300.c_str()), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("map"), "dm4"), 1);
    EXPECT_EQ(Plug_SetWString(ctx, P("skin"), L"base"), 1);
    // The handle is the same, hence the answer 0, yet the new area is still sent and appears as
    // the last expected line.
    EXPECT_EQ(Plug_ChangeWindow(ctx, reinterpret_cast<void *>(0x4a00003), 0, 0, 640, 480), 0);

    // Refusals: nothing reaches the engine.
    EXPECT_EQ(Plug_SetString(ctx, P("playername"), "a;quit"), 0);
    // A forwarded variable answers 0 to a refused text, while server, map and game below answer 1
    // because their own handlers ran. In both cases the proof is that no line turns up in the
    // list.
    EXPECT_EQ(Plug_SetString(ctx, P("password"), "$x"), 0);
    EXPECT_EQ(Plug_SetString(ctx, P("server"), "x;quit"), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("map"), "e1m1\nquit"), 1);
    EXPECT_EQ(Plug_SetString(ctx, P("game"), "../x"), 1);

    // The lines stand in the order of the writes, under the engine's names: playername goes out as
    // "name", and server and join both become "connect". A refused value that got through would be
    // an extra line at the end.
    std::vector<std::string> expected = {
        "vid_recenter 1 2 320 240 0x4a00003",
        "name \"Bob\"",
        "topcolor \"4\"",
        "vid_fullscreen \"1.000000\"",
        "bottomcolor \"1.500000\"",
        "cl_download_mapsrc \"http://maps/\"",
        "connect \"other:27500\"",
        "connect \"third:27500\"",
        "qtvplay \"" + s300 + "\"",
        "map \"dm4\"",
        "skin \"base\"",
        "vid_recenter 0 0 640 480 0x4a00003",
    };
    EXPECT_EQ(Inputs(), expected);
    EXPECT_EQ(std::string(ctx->serveraddress), "dm4") << "server writes while running store nothing";
}

TEST_F(RunningEngine, RunningWrittenAsZeroStops)
{
    // 0.9 is cut to 0, so on a running context this is a request to stop, not a second start.
    EXPECT_EQ(Plug_SetFloat(t.ctx, P("running"), 0.9f), 1);
    EXPECT_TRUE(t.WaitEnded(2.0));
    EXPECT_TRUE(home.WaitRecorded("in quit force"));
    // Starts at 1 so that a read which wrote nothing could not pass for the expected 0.
    int32_t r = 1;
    EXPECT_EQ(Plug_GetInteger(t.ctx, P("running"), &r), 1);
    EXPECT_EQ(r, 0);
    // Started again through the table, the old thread is joined first.
    EXPECT_EQ(Plug_SetInteger(t.ctx, P("running"), 5), 1);
    EXPECT_EQ(t.ctx->running, 1);
    // Each engine that starts records its pid, so two records show that a second process came up
    // and not just that the flag was set.
    EXPECT_TRUE(vyrtest::WaitFor([&] { return home.Recorded("pid ").size() == 2; }));
}

TEST(HostFunctionTable, VersionsAndSlots)
{
    SysMutex *before = globalmutex; // null in a process of its own
    // Version 2 is not offered and gives null, but the call still creates the global mutex.
    EXPECT_EQ(Plug_GetFuncs(2), nullptr);
    EXPECT_NE(globalmutex, nullptr) << "created whatever the version";
    if (before) {
        EXPECT_EQ(globalmutex, before) << "created once";
    }
    const PlugHostFuncs *f = Plug_GetFuncs(1);
    ASSERT_EQ(f, &exportedplugfuncs_1);
    // Each slot is compared by address, because a slot filled with another function of the same
    // type would still compile and only go wrong in a host.
    EXPECT_EQ(f->CreateContext, &Plug_CreateContext);
    EXPECT_EQ(f->DestroyContext, &Plug_DestroyContext);
    EXPECT_EQ(f->LockPlugin, &Plug_LockPlugin);
    EXPECT_EQ(f->StartContext, &Plug_StartContext);
    EXPECT_EQ(f->StopContext, &Plug_StopContext);
    EXPECT_EQ(f->ChangeWindow, &Plug_ChangeWindow);
    EXPECT_EQ(f->FindProp, &Plug_FindProp);
    EXPECT_EQ(f->SetString, &Plug_SetString);
    EXPECT_EQ(f->GetString, &Plug_GetString);
    EXPECT_EQ(f->GotString, &Plug_GotString);
    EXPECT_EQ(f->SetInteger, &Plug_SetInteger);
    EXPECT_EQ(f->GetInteger, &Plug_GetInteger);
    EXPECT_EQ(f->SetFloat, &Plug_SetFloat);
    EXPECT_EQ(f->GetFloat, &Plug_GetFloat);
    EXPECT_EQ(f->SetWString, &Plug_SetWString);
}

// A careless host's null arguments: each call through the table answers as
// for no context and touches nothing, above all not the engine that runs as
// the single shared instance (a null context means that one only to a stop).
TEST(HostFunctionTable, NullArgumentsTouchNothing)
{
    EngineHome home;
    // Set before the start so that the engine finds it in its environment; its status text "up" is
    // then what shows that the engine is running.
    vyrtest::ScopedEnv out("VYRTE_OUT", "status up\\n");
    TestContext shared;
    const PlugHostFuncs *f = Plug_GetFuncs(1);
    ASSERT_EQ(f->StartContext(shared.ctx), 1);
    ASSERT_TRUE(shared.WaitStatus("up"));
    // The checks below mean something only if this context is the shared one, the one a stop
    // without a context would act on.
    ASSERT_EQ(activecontext.load(), shared.ctx);

    const unsigned running = static_cast<unsigned>(P("running"));
    const unsigned server = static_cast<unsigned>(P("server"));
    const unsigned plugver = static_cast<unsigned>(P("plugver"));
    struct Call {
        const char *what;
        // All calls share one signature so that they fit in a table. The lambdas capture nothing,
        // and the indexes they need come in as arguments.
        int (*call)(const PlugHostFuncs *f, PlugContext *ctx, unsigned running,
                    unsigned server, unsigned plugver);
    };
    const Call calls[] = {
        {"DestroyContext(null)",
         [](const PlugHostFuncs *f, PlugContext *, unsigned, unsigned, unsigned) {
             // Destroying returns nothing, so the 0 is only there to fit the table. What counts
             // for this row is the state checked after the call.
             f->DestroyContext(nullptr);
             return 0;
         }},
        {"ChangeWindow(null)",
         [](const PlugHostFuncs *f, PlugContext *, unsigned, unsigned, unsigned) {
             return f->ChangeWindow(nullptr, reinterpret_cast<void *>(0x2a), 0, 0, 64, 48);
         }},
        {"GetInteger(ctx, running, null)",
         [](const PlugHostFuncs *f, PlugContext *ctx, unsigned running, unsigned, unsigned) {
             return f->GetInteger(ctx, running, nullptr);
         }},
        {"GetString(ctx, server, null)",
         [](const PlugHostFuncs *f, PlugContext *ctx, unsigned, unsigned server, unsigned) {
             f->LockPlugin(ctx, 1);
             // The answer is kept so that the lock can be released before returning; a lock left
             // held would block the next thread that wants it.
             int r = f->GetString(ctx, server, nullptr);
             f->LockPlugin(ctx, 0);
             return r;
         }},
        {"GetFloat(ctx, plugver, null)",
         [](const PlugHostFuncs *f, PlugContext *ctx, unsigned, unsigned, unsigned plugver) {
             return f->GetFloat(ctx, plugver, nullptr);
         }},
    };
    for (const Call &c : calls) {
        // The state is checked after each call and not once at the end, so a failure names the
        // call that caused it.
        EXPECT_EQ(c.call(f, shared.ctx, running, server, plugver), 0) << c.what;
        EXPECT_EQ(activecontext.load(), shared.ctx) << c.what;
        EXPECT_NE(shared.ctx->sessionthread, nullptr) << c.what << ": its session was joined";
        // This flag shows a stop request at once, even before a quit command could have reached
        // the engine's record.
        EXPECT_EQ(shared.ctx->stoprequested.load(), 0) << c.what << ": it was told to stop";
    }
    EXPECT_TRUE(home.Recorded("in quit").empty());
    EXPECT_EQ(shared.ctx->running, 1);
}

} // namespace
