// The element's face: what the plug-in draws in the element's window while
// no engine does (before a start, while the engine is looked up, downloaded,
// checked or waited for, after a failure, after the engine ended), and the
// browser's status line that goes with it.
//
// Threads: every function here but NPFace_Wake runs on the browser's main
// thread, and so does every X, Xt and browser call of the face. NPFace_Wake
// is the context's status-changed hook: it runs on a session thread, records
// that the face is due and wakes the main thread, through the browser's
// thread-async call where its table has one, else through an Xt input on
// the widget's application context registered from the main thread.
//
// The face never draws over the engine: it draws holding the context lock,
// only while the context says the engine does not own the window, and waits
// for the X server to have drawn before it lets the lock go; the session
// hands the window to the engine under the same lock.
#ifndef NPFACE_H
#define NPFACE_H

#include "npapi.h"
#include "npfacelayout.h"
#include "npfacetext.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"

#include <X11/Intrinsic.h>

#include <atomic>
#include <cstdint>

// Redraws of one element at most this often: a download's hooks come several
// times a second per element, and a page may have many.
constexpr int NPFACE_MIN_REDRAW_MS = 100;
// One per plug-in instance: the context's host data.
struct NpvyrInstance {
    NPP npp;
    PlugContext *ctx; // set once the context exists
    // The window and what drawing in it takes; main thread only.
    Display *display;
    Window window;
    Widget widget;     // the window's widget; null once Xt destroyed it
    Visual *visual;
    Colormap colormap;
    int width, height;
    GC gc;             // made for window
    XFontStruct *bigfont, *font;
    bool fontslooked;  // fonts looked up once
    unsigned long bg, fg; // pixels for bgrgb and fgrgb
    int32_t bgrgb, fgrgb; // the colours the pixels were made for, -2 for none
    bool bgallocated, fgallocated; // the pixels came from XAllocColor
    int64_t lastdraw;  // monotonic ms of the last redraw
    XtIntervalId timer; // a redraw due after NPFACE_MIN_REDRAW_MS, or 0
    char statusbar[NPFACE_LINE_SIZE]; // the browser's status line as last set
    // Between the session thread and the main thread.
    std::atomic<int> wakequeued; // a wake is on its way to the main thread
    SysMutex *wakelock;          // held around the wake's browser call
    bool destroying;             // under wakelock: the instance is ending
    NpvyrInstance *next;         // every instance, main thread only
};

// A new instance record for npp, or null when memory runs out.
NpvyrInstance *NPFace_Create(NPP npp) noexcept;

// The element's window, with the widget it belongs to and the display's
// visual and colormap, and its size. Draws the face soon.
void NPFace_SetWindow(NpvyrInstance *face, Display *display, Window window, Widget widget,
                      Visual *visual, Colormap colormap, int width, int height) noexcept;

// Xt is destroying widget: nothing is drawn into its window any more.
void NPFace_WidgetGone(NpvyrInstance *face, Widget widget) noexcept;

// The face is due: on an Expose, a setting a script wrote, a new window.
// Drawn at once, or after NPFACE_MIN_REDRAW_MS since the last time.
void NPFace_Redraw(NpvyrInstance *face) noexcept;

// The status-changed hook (hostdata: the instance). Any thread.
void NPFace_Wake(void *hostdata) noexcept;

// The instance is ending: no wake reaches the browser for it any more, no
// redraw is due, and its X resources are freed. Before its context is
// released.
void NPFace_BeginDestroy(NpvyrInstance *face) noexcept;

// Frees the record, once the context is released.
void NPFace_Free(NpvyrInstance *face) noexcept;

// Draws the face now, whatever the time since the last (the benchmark's).
void NPFace_DrawNow(NpvyrInstance *face) noexcept;

#endif
