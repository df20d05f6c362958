// The words of the element's face in each state, from views of a context.
#include "npfacetext.h"
#include "text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives the baseline that each case starts from: nothing running, nothing ended, game "q1",
// default colours. A case then sets only the fields that make its state, so what it expects
// follows from those few fields.
PlugView View()
{
    // The empty braces zero every field not set below, so the flags such as running, untrusted and
    // engineowns start at 0 and the message, target and status texts start empty.
    PlugView v{};
    v.activity = PLUG_ACT_NONE;
    // In order: bytes received, bytes in total, bytes per second, seconds left. A rate of 0 and a
    // time of -1 mean not known, and the detail line then leaves them out.
    v.progress = {0, PLUG_SIZE_UNKNOWN, 0, -1};
    v.mode = PM_NONE;
    Q_strncpyz(v.game, "q1", sizeof v.game);
    v.boxbgcolor = v.boxfgcolor = PLUG_COLOR_DEFAULT;
    return v;
}

constexpr uint32_t MIB = 1024 * 1024;

TEST(FaceText, EachState)
{
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table must capture nothing and work only
        // on the view they are given.
        void (*set)(PlugView &v);
        const char *headline, *detail, *statusbar;
        // The filled part of the progress bar from 0 to 1, or -1 in a state that has no fraction
        // to show.
        double bar;
    } cases[] = {
        {"before a start", [](PlugView &) {}, "Click to play", "Game: q1", "", -1},
        {"the page's message and target",
         [](PlugView &v) {
             Q_strncpyz(v.boxmessage, "Join the match", sizeof v.boxmessage);
             Q_strncpyz(v.game, "q2", sizeof v.game);
             v.mode = PM_JOIN;
             Q_strncpyz(v.target, "192.0.2.10:27910", sizeof v.target);
         },
         "Join the match", "Game: q2, server 192.0.2.10:27910", "", -1},
        {"a stream", [](PlugView &v) {
             // The mode picks the word before the target: "stream" here, "server" for PM_JOIN.
             v.mode = PM_STREAM;
             Q_strncpyz(v.target, "1@qtv:27599", sizeof v.target);
         },
         "Click to play", "Game: q1, stream 1@qtv:27599", "", -1},
        {"starting", [](PlugView &v) { v.running = 1, v.activity = PLUG_ACT_STARTING; },
         "Starting the game...", "Game: q1", "Vyrmark: starting the game", -1},
        {"another process downloads",
         [](PlugView &v) { v.running = 1, v.activity = PLUG_ACT_PENDING; }, "Download pending.",
         "Another window of yours is downloading the game engine.", "Vyrmark: download pending",
         -1},
        {"downloading, rate not known yet",
         [](PlugView &v) {
             v.running = 1, v.activity = PLUG_ACT_DOWNLOADING;
             v.progress = {16 * MIB, 64 * MIB, 0, -1};
         },
         "Downloading the game engine", "16.0 of 64.0 MiB",
         "Vyrmark: downloading the game engine, 25%", 0.25},
        {"downloading",
         [](PlugView &v) {
             v.running = 1, v.activity = PLUG_ACT_DOWNLOADING;
             // 12.3 MiB is not a whole number of bytes, and braces refuse a double for an integer
             // field, hence the cast. It cuts 12897484.8 to 12897484, which is 19.2% of 64 MiB and
             // is shown as 19%.
             v.progress = {static_cast<uint32_t>(12.3 * MIB), 64 * MIB, 2.1 * MIB, 25};
         },
         "Downloading the game engine", "12.3 of 64.0 MiB, 2.1 MiB/s, 25 s left",
         "Vyrmark: downloading the game engine, 19%", 12.3 / 64},
        {"downloading a small engine",
         [](PlugView &v) {
             v.running = 1, v.activity = PLUG_ACT_DOWNLOADING;
             // Small amounts are shown in KiB: 3000 / 1024 is 2.9, 60000 / 1024 is 58.6 and 1500 /
             // 1024 is 1.5. The share is 3000 / 60000, so 5%.
             v.progress = {3000, 60000, 1500, 39};
         },
         "Downloading the game engine", "2.9 of 58.6 KiB, 1.5 KiB/s, 39 s left",
         "Vyrmark: downloading the game engine, 5%", 0.05},
        {"downloading, size unknown",
         [](PlugView &v) {
             v.running = 1, v.activity = PLUG_ACT_DOWNLOADING;
             // Without a total there is no percentage, so the status line gives the amount
             // received instead and the bar stays at -1.
             v.progress = {5 * MIB, PLUG_SIZE_UNKNOWN, 1.5 * MIB, -1};
         },
         "Downloading the game engine", "5.0 MiB, 1.5 MiB/s",
         "Vyrmark: downloading the game engine, 5.0 MiB", -1},
        {"checking", [](PlugView &v) { v.running = 1, v.activity = PLUG_ACT_VERIFYING; },
         "Checking the game engine...", "", "Vyrmark: checking the game engine", 1},
        {"failed",
         [](PlugView &v) {
             v.ended = PLUG_ENDED_DOWNLOAD_FAILED;
             Q_strncpyz(v.status, "Engine download failed. Try later, or fix internet connection.",
                        sizeof v.status);
         },
         "Engine download failed. Try later, or fix internet connection.", "Click to try again",
         "Vyrmark: Engine download failed. Try later, or fix internet connection.", -1},
        {"failed, running not cleared yet",
         [](PlugView &v) {
             // An end outranks the running flag: the failure is shown although running is still 1.
             // Only a kept start, in a later case, turns an ended view back into a starting one.
             v.running = 1, v.ended = PLUG_ENDED_NO_ENGINE;
             // The escape byte would reach the browser's status line too, so both texts must show
             // it as '?'. The rest of the sequence is printable and stays.
             Q_strncpyz(v.status, "No\x1b[2Jengine", sizeof v.status);
         },
         "No?[2Jengine", "Click to try again", "Vyrmark: No?[2Jengine", -1},
        {"untrusted",
         [](PlugView &v) {
             // The same end as an ordinary failed download; the untrusted flag alone replaces the
             // offer to try again.
             v.ended = PLUG_ENDED_DOWNLOAD_FAILED, v.untrusted = 1;
             Q_strncpyz(v.status, "Engine download failed. The server's engine is not the one "
                                  "this plug-in trusts.", sizeof v.status);
         },
         "Engine download failed. The server's engine is not the one this plug-in trusts.",
         "It is not downloaded again until the browser restarts.",
         "Vyrmark: Engine download failed. The server's engine is not the one this plug-in "
         "trusts.", -1},
        {"ended", [](PlugView &v) { v.ended = PLUG_ENDED_ENGINE; },
         "The game has ended. Click to play again.", "Game: q1", "Vyrmark: the game has ended", -1},
        {"ended with a start kept",
         [](PlugView &v) { v.running = 1, v.ended = PLUG_ENDED_ENGINE, v.startkept = 1; },
         "Starting the game...", "Game: q1", "Vyrmark: starting the game", -1},
        {"stopped while it downloaded", [](PlugView &v) { v.ended = PLUG_ENDED_STOPPED; },
         "Click to play", "Game: q1", "", -1},
    };
    for (const Case &c : cases) {
        // A fresh view for each case, so that no field set by one case is left over for the next.
        PlugView v = View();
        c.set(v);
        NpFaceText text;
        NPFace_Compose(v, &text);
        EXPECT_FALSE(text.hidden) << c.name;
        EXPECT_STREQ(text.headline, c.headline) << c.name;
        EXPECT_STREQ(text.detail, c.detail) << c.name;
        EXPECT_STREQ(text.statusbar, c.statusbar) << c.name;
        // Compared with a tolerance because the byte counts are rounded. 0.001 is a tenth of a
        // percent, still fine enough to tell 19% from 20%.
        EXPECT_NEAR(text.bar, c.bar, 0.001) << c.name;
    }
}

// While the engine has the window the face says nothing and the status line
// is cleared, whatever else the view holds.
TEST(FaceText, HiddenWhileTheEngineOwnsTheWindow)
{
    PlugView v = View();
    v.running = 1, v.engineowns = 1, v.activity = PLUG_ACT_ENGINE;
    // A status text is present on purpose: the empty status line expected below then shows that
    // the text was held back, not that there was none.
    Q_strncpyz(v.status, "tick 3", sizeof v.status);
    NpFaceText text;
    NPFace_Compose(v, &text);
    EXPECT_TRUE(text.hidden);
    EXPECT_STREQ(text.statusbar, "");
}

} // namespace
