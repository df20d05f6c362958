// What the element's face says: from one view of the context, the lines the
// player reads, the progress bar's fill and the browser's status line. Pure:
// no X, no browser, so every state's words can be checked alone.
#ifndef NPFACETEXT_H
#define NPFACETEXT_H

#include "plugcontext.h"

// Room for a status text and what is said around it.
constexpr int NPFACE_LINE_SIZE = PLUG_TEXT_FIELD + 64;

struct NpFaceText {
    bool hidden;                     // the engine has the window: draw nothing
    char headline[NPFACE_LINE_SIZE]; // the first, larger line
    char detail[NPFACE_LINE_SIZE];   // the line below it, or ""
    double bar;                      // progress bar fill, 0 to 1; -1 for no bar
    char statusbar[NPFACE_LINE_SIZE]; // the browser's status line; "" clears it
};

// Fills out for view. Control bytes of texts from elsewhere (the engine's
// status, the page's message) read as '?'.
void NPFace_Compose(const PlugView &view, NpFaceText *out) noexcept;

#endif
