// The X libraries: their symbol tables and their loading.
#include "npxlib.h"

#include "log.h"
#include "sys_library.h"

NpvyrXLibs x;

namespace {

#define XSYM(name) {reinterpret_cast<void **>(&x.name), #name}

// Symbol tables for Sys_LoadLibrary, each ended by a pair of nulls.
LibSymbol xt_funcs[] = {
    XSYM(XtWindowToWidget),
    XSYM(XtAddEventHandler),
    XSYM(XtRemoveEventHandler),
    XSYM(XtAddCallback),
    XSYM(XtRemoveCallback),
    XSYM(XtBuildEventMask),
    XSYM(XtIsRealized),
    XSYM(XtDisplay),
    XSYM(XtWindow),
    XSYM(XtWidgetToApplicationContext),
    XSYM(XtAppAddTimeOut),
    XSYM(XtRemoveTimeOut),
    XSYM(XtAppAddInput),
    XSYM(XtRemoveInput),
    {nullptr, nullptr},
};

LibSymbol x11_funcs[] = {
    XSYM(XSelectInput),
    XSYM(XCreateGC),
    XSYM(XFreeGC),
    XSYM(XSetForeground),
    XSYM(XSetFont),
    XSYM(XFillRectangle),
    XSYM(XDrawRectangle),
    XSYM(XDrawString16),
    XSYM(XTextWidth16),
    XSYM(XListFonts),
    XSYM(XFreeFontNames),
    XSYM(XLoadQueryFont),
    XSYM(XFreeFont),
    XSYM(XAllocColor),
    XSYM(XFreeColors),
    XSYM(XSync),
    {nullptr, nullptr},
};

#undef XSYM

// Opens name, or where it has no unversioned link its run-time file.
void *LoadXLibrary(const char *name, const char *runtimename, LibSymbol *table)
{
    void *lib = Sys_LoadLibrary(name, table);
    if (!lib)
        lib = Sys_LoadLibrary(runtimename, table);
    return lib;
}

} // namespace

int x_initlibs() noexcept
{
    // "archetecture" is spelled as the system has always logged it.
    if (!x.xtlib) {
        x.xtlib = LoadXLibrary("libXt", "libXt.so.6", xt_funcs);
        if (!x.xtlib) {
            Con_Printf("Please install the appropriate libXt for your browser's cpu archetecture\n");
            return 0;
        }
    }
    if (!x.x11lib) {
        x.x11lib = LoadXLibrary("libX11", "libX11.so.6", x11_funcs);
        if (!x.x11lib) {
            Con_Printf("Please install the appropriate libX11 for your browser's cpu archetecture\n");
            return 0;
        }
    }
    return 1;
}
