// The browser binding: the library's entry points, the instance callbacks,
// the hooks handed to the core, and the X11/Xt hookup that starts the engine
// on a left click inside the element's window.
//
// Threads: everything here runs on the browser's main thread, the only one
// that calls browser functions, except NPVYR_StatusChanged, which the core
// calls on a session thread and which therefore does nothing.
#ifndef SYS_NPVYR_H
#define SYS_NPVYR_H

#include "npapi.h"
#include "plugcontext.h"
#include "sys_library.h"
#include "vyrmark.h"

#include <X11/Intrinsic.h>

// ---- Library entry points (exported) ---------------------------------------

// Creates the global lock, keeps bfuncs (the pointer, for the life of the
// library), fills pfuncs and loads the X libraries. NPERR_NO_ERROR; the error
// of NP_GetEntryPoints (also for a null table); or
// NPERR_MODULE_LOAD_FAILED_ERROR when the X libraries cannot be loaded.
VYRMARK_API NPError NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) VYRMARK_NOEXCEPT;

// Fills the slots newp to setvalue and sets size to NPVYR_PLUGINFUNCS_SIZE and
// version to 19. A null table, or one whose size says less than that, gives
// NPERR_INVALID_FUNCTABLE_ERROR and is left as it was.
VYRMARK_API NPError NP_GetEntryPoints(NPPluginFuncs *pfuncs) VYRMARK_NOEXCEPT;

// The three MIME types; the text is the library's and stays valid.
VYRMARK_API const char *NP_GetMIMEDescription(void) VYRMARK_NOEXCEPT;

// Name (1) and description (2), both "Vyrmark", stored as a pointer to the
// library's text; NPERR_INVALID_PARAM for any other variable or a null value.
// Works before NP_Initialize, as browsers call it while scanning.
VYRMARK_API NPError NP_GetValue(void *future, NPPVariable variable, void *value) VYRMARK_NOEXCEPT;

// NPERR_NO_ERROR and nothing else: the X libraries and the global lock stay,
// and so does the library (it is linked not to be unloaded, since a download
// worker may outlive the last instance).
VYRMARK_API NPError NP_Shutdown(void) VYRMARK_NOEXCEPT;

// ---- Constants ---------------------------------------------------------------

constexpr const char *NPVYR_MIME_DESCRIPTION =
    "text/x-quaketvident:qtv:QTV Stream Description;"
    "application/x-multiviewdemo:mvd:Multiview Demo;"
    "application/x-vyrplugin:vmf:VYR Engine Plugin";
constexpr const char *NPVYR_PLUGIN_NAME = "Vyrmark";

// The plug-in table filled: the slots newp to setvalue, 60 bytes on i386 and
// 120 on x86_64. Later slots are neither filled nor required.
constexpr uint16_t NPVYR_PLUGINFUNCS_SIZE =
    static_cast<uint16_t>(offsetof(NPPluginFuncs, setvalue) + sizeof(void *));
// 0.19: npruntime scripting plus the thread-async call.
constexpr uint16_t NPVYR_PLUGINFUNCS_VERSION = 19;

// WriteReady's offer: bytes the plug-in takes (and drops) per write.
constexpr int32_t NPVYR_WRITE_READY = 8192;

// Event masks on the element's window. Selected on the window: key press and
// release, button press and release, enter and pointer motion. The Xt handler:
// button press and release and pointer motion.
constexpr long NPVYR_SELECT_MASK = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                   ButtonReleaseMask | EnterWindowMask | PointerMotionMask;
constexpr EventMask NPVYR_HANDLER_MASK = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
static_assert(NPVYR_SELECT_MASK == 95 && NPVYR_HANDLER_MASK == 76, "X event masks");

// ---- State -----------------------------------------------------------------

// The browser's function table from NP_Initialize, kept as the pointer; null
// before. Slots are used only when the table's size holds them and they are
// set (see the NPVYR_ wrappers below).
extern NPNetscapeFuncs *browserfuncs;

// The hooks every context gets.
extern const PlugHostHooks npvyr_browserfuncs;

// The X libraries, loaded by x_initlibs and never released: the two library
// handles, then the functions resolved from them. The first five words are in
// this fixed order; the removal and callback functions behind them let
// NPP_Destroy take its handlers off widgets that still exist.
struct NpvyrXLibs {
    void *x11lib;
    void *xtlib;
    decltype(&::XSelectInput) XSelectInput;
    decltype(&::XtWindowToWidget) XtWindowToWidget;
    decltype(&::XtAddEventHandler) XtAddEventHandler;
    decltype(&::XtRemoveEventHandler) XtRemoveEventHandler;
    decltype(&::XtAddCallback) XtAddCallback;
    decltype(&::XtRemoveCallback) XtRemoveCallback;
};
extern NpvyrXLibs x;

// Symbol tables for Sys_LoadLibrary, each ended by a pair of nulls.
extern LibSymbol xt_funcs[];
extern LibSymbol x11_funcs[];

// A widget that carries the click handler of a context. Kept on
// widgethooks until NPP_Destroy takes the handler off again or Xt destroys
// the widget (its destroy callback drops the record). Host's thread only.
struct NpvyrWidgetHook {
    Widget widget;
    PlugContext *context; // the handler's client data
    NpvyrWidgetHook *next;
};
extern NpvyrWidgetHook *widgethooks;

// ---- Functions -------------------------------------------------------------

// Loads "libXt" and "libX11" (or, where only the run-time packages are there,
// "libXt.so.6" and "libX11.so.6") with their tables. A library that loaded
// stays loaded, so a later call retries only what failed. Returns 1 when both
// are loaded; else logs which one to install and returns 0.
int x_initlibs() noexcept;

// Instance callbacks, placed in the plug-in table by NP_GetEntryPoints.

// Creates the instance's context in pdata and applies the attributes in order
// through the property table. NPERR_INVALID_INSTANCE_ERROR for a null instance
// or one that has a context already; NPERR_INVALID_PLUGIN_ERROR for a mode
// other than NP_EMBED and NP_FULL; NPERR_OUT_OF_MEMORY_ERROR when no context
// can be made. Unknown or refused attributes are dropped.
NPError NPP_New(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char *argn[],
                char *argv[], NPSavedData *saved) noexcept;

// Takes the click handler off every widget of the instance that still
// exists, detaches the instance's script objects, then releases the context
// (stopping its engine and waiting for its session thread) and clears pdata.
// NPERR_INVALID_INSTANCE_ERROR when there is no context.
NPError NPP_Destroy(NPP instance, NPSavedData **save) noexcept;

// Hooks the element's window: selects input on it, puts the click handler on
// its Xt widget and records it with its size. A null window, a null window id,
// no display or a window without an Xt widget records and registers nothing
// and still gives NPERR_NO_ERROR. NPERR_INVALID_INSTANCE_ERROR without a
// context.
NPError NPP_SetWindow(NPP instance, NPWindow *window) noexcept;

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable,
                      uint16_t *stype) noexcept;
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason) noexcept;
void NPP_StreamAsFile(NPP instance, NPStream *stream, const char *fname) noexcept;
// Always NPVYR_WRITE_READY.
int32_t NPP_WriteReady(NPP instance, NPStream *stream) noexcept;
// Accepts and drops the data: returns len.
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len,
                  void *buffer) noexcept;
void NPP_Print(NPP instance, NPPrint *platformPrint) noexcept;
// 0: not handled.
int16_t NPP_HandleEvent(NPP instance, void *event) noexcept;
void NPP_URLNotify(NPP instance, const char *url, NPReason reason, void *notifyData) noexcept;

// For NPPVpluginScriptableNPObject: stores a new script object from the
// browser's createobject (owned by the browser from then on; a new one on
// every request) and returns NPERR_NO_ERROR, or NPERR_OUT_OF_MEMORY_ERROR when
// the browser makes none. Anything else: NPERR_INVALID_PARAM.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value) noexcept;
// NPERR_INVALID_PARAM.
NPError NPP_SetValue(NPP instance, NPNVariable variable, void *value) noexcept;

// The Xt event handler on the element's widget: a press of button 1 starts
// the context (client data); when the start is refused, the active single
// instance is told to quit without waiting, so that a later click can start
// this one. Every other event is ignored; the dispatch flag is left alone.
void myxteventcallback(Widget widget, XtPointer clientdata, XEvent *event,
                       Boolean *continuetodispatch) noexcept;

// Hooks given to the core.

// Asks the browser to fetch url into the instance (hostdata) with notifydata
// for its notice; 1 when it answers NPERR_NO_ERROR, else 0 (also when the
// browser has no geturlnotify).
int NPVYR_BeginDownload(void *hostdata, void *notifydata, const char *url) noexcept;
// Runs on a session thread, where no browser function may be called: nothing.
void NPVYR_StatusChanged(void *hostdata) noexcept;

// Browser memory and identifiers, through browserfuncs. Each works only when
// the browser's table holds the slot; otherwise it returns null or does
// nothing.

// size bytes of browser memory, or null.
void *NPVYR_MemAlloc(uint32_t size) noexcept;
// Gives browser memory back; null is ignored.
void NPVYR_MemFree(void *ptr) noexcept;
// The identifier's text as a new NUL-ended copy in browser memory, which the
// caller releases with NPVYR_MemFree; null for an identifier without text.
char *NPVYR_IdentifierText(NPIdentifier id) noexcept;

#endif
