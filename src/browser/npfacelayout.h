// Where the element's face puts things and in which colours: plain numbers,
// so that whatever reads the face back (the tests, the demo) can find them.
#ifndef NPFACELAYOUT_H
#define NPFACELAYOUT_H

#include <cstdint>

// An element smaller than this either way gets the background alone.
constexpr int NPFACE_MIN_SIZE = 16;
// The default colours: light text on a dark ground, readable at a glance.
constexpr int32_t NPFACE_DEFAULT_BG = 0x20242b;
constexpr int32_t NPFACE_DEFAULT_FG = 0xe6e6e6;

// Where the progress bar goes in a window of width by height: two thirds of
// the width, centred; the texts sit above and below it.
struct NpFaceRect {
    int x, y, width, height;
};
constexpr NpFaceRect NPFace_BarRect(int width, int height)
{
    int barwidth = width * 2 / 3;
    int barheight = height / 16 < 8 ? 8 : height / 16 > 18 ? 18 : height / 16;
    return {(width - barwidth) / 2, (height - barheight) / 2, barwidth, barheight};
}
// Pixels between the bar's outline and its fill.
constexpr int NPFACE_BAR_INSET = 2;
// Pixels kept free of text at the window's two sides: a longer text is cut.
constexpr int NPFACE_TEXT_MARGIN = 8;

#endif
