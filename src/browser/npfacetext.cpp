// The words of the element's face in each state of its context.
#include "npfacetext.h"

#include "sys_rate.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *CLICK_TO_PLAY = "Click to play";

// The page's texts and the engine's status reach the screen without their
// control bytes.
void Visible(char *text)
{
    for (char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 32 || *p == 127)
            *p = '?';
}

// "Game: q2, server 192.0.2.10:27910": the game and the target the page set.
void GameLine(const PlugView &view, char *out, int size)
{
    const char *kind = view.mode == PM_JOIN     ? "server"
                       : view.mode == PM_STREAM ? "stream"
                       : view.mode == PM_MAP    ? "map"
                                                : nullptr;
    if (kind && view.target[0])
        Q_snprintfz(out, size, "Game: %s, %s %s", view.game, kind, view.target);
    else
        Q_snprintfz(out, size, "Game: %s", view.game);
    Visible(out);
}

// "12.3 of 64.0 MiB, 2.1 MiB/s, 25 s left"; bytes and rate alone when the
// size is unknown; the rate and the time once they are known.
void ProgressLine(const PlugProgress &p, char *out, int size)
{
    char got[32], rate[48] = "", left[48] = "";
    bool sized = p.total != PLUG_SIZE_UNKNOWN;
    if (sized) {
        char total[32];
        Sys_FormatBytesIn(got, sizeof got, p.received, p.total);
        Sys_FormatBytesIn(total, sizeof total, p.total, p.total);
        Q_snprintfz(out, size, "%s of %s %s", got, total, Sys_ByteUnit(p.total));
    } else {
        Sys_FormatBytes(got, sizeof got, p.received);
        Q_strncpyz(out, got, size);
    }
    if (p.rate > 0) {
        char number[32];
        Sys_FormatBytes(number, sizeof number, p.rate);
        Q_snprintfz(rate, sizeof rate, ", %s/s", number);
        if (sized && p.secondsleft >= 0) {
            char time[40];
            Sys_FormatTimeLeft(time, sizeof time, p.secondsleft);
            Q_snprintfz(left, sizeof left, ", %s", time);
        }
    }
    size_t used = std::strlen(out);
    Q_snprintfz(out + used, size - static_cast<int>(used), "%s%s", rate, left);
}

void Say(NpFaceText *out, const char *headline, const char *detail, const char *statusbar)
{
    Q_strncpyz(out->headline, headline, sizeof out->headline);
    Q_strncpyz(out->detail, detail, sizeof out->detail);
    Q_strncpyz(out->statusbar, statusbar, sizeof out->statusbar);
}

// A session that has not given the engine the window yet.
void Session(const PlugView &view, NpFaceText *out)
{
    char line[NPFACE_LINE_SIZE];
    switch (view.activity) {
    case PLUG_ACT_PENDING:
        Say(out, "Download pending.", "Another window of yours is downloading the game engine.",
            "Vyrmark: download pending");
        return;
    case PLUG_ACT_CONNECTING:
        Say(out, "Downloading the game engine", "Connecting to its server...",
            "Vyrmark: connecting to the game engine's server");
        return;
    case PLUG_ACT_DOWNLOADING: {
        const PlugProgress &p = view.progress;
        ProgressLine(p, line, sizeof line);
        char status[NPFACE_LINE_SIZE];
        if (p.total != PLUG_SIZE_UNKNOWN && p.total > 0) {
            double done = static_cast<double>(p.received) / p.total;
            out->bar = done > 1 ? 1 : done;
            Q_snprintfz(status, sizeof status, "Vyrmark: downloading the game engine, %d%%",
                        static_cast<int>(out->bar * 100));
        } else {
            char got[32];
            Sys_FormatBytes(got, sizeof got, p.received);
            Q_snprintfz(status, sizeof status, "Vyrmark: downloading the game engine, %s", got);
        }
        Say(out, "Downloading the game engine", line, status);
        return;
    }
    case PLUG_ACT_VERIFYING:
        out->bar = 1;
        Say(out, "Checking the game engine...", "", "Vyrmark: checking the game engine");
        return;
    default:
        GameLine(view, line, sizeof line);
        Say(out, "Starting the game...", line, "Vyrmark: starting the game");
        return;
    }
}

} // namespace

void NPFace_Compose(const PlugView &view, NpFaceText *out) noexcept
{
    *out = NpFaceText{};
    out->bar = -1;
    if (view.engineowns) {
        out->hidden = true;
        return;
    }
    // A session runs, or one that has ended runs a start kept for its end.
    if (view.running && (view.ended == PLUG_ENDED_NONE || view.startkept)) {
        Session(view, out);
        return;
    }
    char line[NPFACE_LINE_SIZE];
    switch (view.ended) {
    case PLUG_ENDED_ENGINE:
        GameLine(view, line, sizeof line);
        Say(out, "The game has ended. Click to play again.", line, "Vyrmark: the game has ended");
        return;
    case PLUG_ENDED_NO_ENGINE:
    case PLUG_ENDED_DOWNLOAD_FAILED: {
        char failure[NPFACE_LINE_SIZE];
        Q_strncpyz(failure, view.status[0] ? view.status : "The game could not be started.",
                   sizeof failure);
        Visible(failure);
        char status[NPFACE_LINE_SIZE];
        Q_snprintfz(status, sizeof status, "Vyrmark: %s", failure);
        // An engine this process found untrusted is not fetched again, so a
        // click would not help.
        Say(out, failure,
            view.untrusted ? "It is not downloaded again until the browser restarts."
                           : "Click to try again",
            status);
        return;
    }
    default:
        GameLine(view, line, sizeof line);
        char message[NPFACE_LINE_SIZE];
        Q_strncpyz(message, view.boxmessage[0] ? view.boxmessage : CLICK_TO_PLAY, sizeof message);
        Visible(message);
        Say(out, message, line, "");
        return;
    }
}
