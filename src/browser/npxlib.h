// The X libraries the binding uses, loaded at run time and never released,
// so the plug-in links no X library and a browser without them is told
// which one to install.
//
// Threads: the browser's main thread, like every X and Xt call.
#ifndef NPXLIB_H
#define NPXLIB_H

#include <X11/Intrinsic.h>

// The two library handles, then the functions resolved from them. The first
// five words are in this fixed order; the rest serve the widget's handlers,
// the window's selection and the element's face.
struct NpvyrXLibs {
    void *x11lib;
    void *xtlib;
    decltype(&::XSelectInput) XSelectInput;
    decltype(&::XtWindowToWidget) XtWindowToWidget;
    decltype(&::XtAddEventHandler) XtAddEventHandler;
    decltype(&::XtRemoveEventHandler) XtRemoveEventHandler;
    decltype(&::XtAddCallback) XtAddCallback;
    decltype(&::XtRemoveCallback) XtRemoveCallback;
    decltype(&::XtBuildEventMask) XtBuildEventMask;
    decltype(&::XtIsRealized) XtIsRealized;
    decltype(&::XtDisplay) XtDisplay;
    decltype(&::XtWindow) XtWindow;
    decltype(&::XtWidgetToApplicationContext) XtWidgetToApplicationContext;
    decltype(&::XtAppAddTimeOut) XtAppAddTimeOut;
    decltype(&::XtRemoveTimeOut) XtRemoveTimeOut;
    decltype(&::XtAppAddInput) XtAppAddInput;
    decltype(&::XtRemoveInput) XtRemoveInput;
    decltype(&::XCreateGC) XCreateGC;
    decltype(&::XFreeGC) XFreeGC;
    decltype(&::XSetForeground) XSetForeground;
    decltype(&::XSetFont) XSetFont;
    decltype(&::XFillRectangle) XFillRectangle;
    decltype(&::XDrawRectangle) XDrawRectangle;
    decltype(&::XDrawString16) XDrawString16;
    decltype(&::XTextWidth16) XTextWidth16;
    decltype(&::XListFonts) XListFonts;
    decltype(&::XFreeFontNames) XFreeFontNames;
    decltype(&::XLoadQueryFont) XLoadQueryFont;
    decltype(&::XFreeFont) XFreeFont;
    decltype(&::XAllocColor) XAllocColor;
    decltype(&::XFreeColors) XFreeColors;
    decltype(&::XSync) XSync;
};
extern NpvyrXLibs x;

// Loads "libXt" and "libX11" (or, where only the run-time packages are there,
// "libXt.so.6" and "libX11.so.6") with their tables. A library that loaded
// stays loaded, so a later call retries only what failed. Returns 1 when both
// are loaded; else logs which one to install and returns 0.
int x_initlibs() noexcept;

// Both libraries are loaded and their functions usable.
inline bool NPVYR_XReady()
{
    return x.xtlib && x.x11lib;
}

#endif
