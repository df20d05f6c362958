// The browser binding: entry points, instance callbacks and the X hookup.
// Everything but the entry points is this file's own.
#include "sys_npvyr.h"

#include "engineupdate.h"
#include "npbrowser.h"
#include "npface.h"
#include "npscript.h"
#include "npxlib.h"
#include "plugcontext.h"
#include "plugprops.h"
#include "proxyenv.h"
#include "sys_list.h"
#include "sys_plugvyr.h"

#include <X11/Intrinsic.h>

#include <cstdint>
#include <cstdlib>

namespace {

// ---- Constants -------------------------------------------------------------

// WriteReady's offer: bytes the plug-in takes (and drops) per write.
constexpr int32_t NPVYR_WRITE_READY = 8192;

// Event masks on the element's window. Selected on the window, beside what
// the browser's own Xt handlers select there: key press and release, button
// press and release, enter and pointer motion. The Xt handler: button press
// and release and pointer motion.
constexpr long NPVYR_SELECT_MASK = KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                   ButtonReleaseMask | EnterWindowMask | PointerMotionMask;
constexpr EventMask NPVYR_HANDLER_MASK = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
static_assert(NPVYR_SELECT_MASK == 95 && NPVYR_HANDLER_MASK == 76, "X event masks");

// Xt's name for a widget's destroy callback list. Spelled out rather than
// taken from StringDefs.h, whose names point into libXt's own data and would
// tie the library to it at link time.
constexpr const char *NPVYR_XT_DESTROY_CALLBACK = "destroyCallback";

// ---- State -----------------------------------------------------------------

// A widget that carries the click handler of a context. Kept on
// widgethooks until the context gets another widget or NPP_Destroy takes the
// handler off again, or Xt destroys the widget (its destroy callback drops
// the record). Host's thread only.
struct NpvyrWidgetHook {
    Widget widget;
    PlugContext *context; // the handler's client data
    NpvyrWidgetHook *next;
};
NpvyrWidgetHook *widgethooks;

// ---- Hooks given to the core -------------------------------------------------

// Asks the browser to fetch url into the instance (hostdata, its record) with
// notifydata for its notice; 1 when it answers NPERR_NO_ERROR, else 0 (also
// when the browser has no geturlnotify).
int NPVYR_BeginDownload(void *hostdata, void *notifydata, const char *url) noexcept
{
    if (!NPVYR_BROWSER_HAS(geturlnotify))
        return 0;
    NPP npp = static_cast<NpvyrInstance *>(hostdata)->npp;
    NPError err = browserfuncs->geturlnotify(npp, url, nullptr, notifydata);
    return err == NPERR_NO_ERROR ? 1 : 0;
}

// Asks the browser for its proxy for each URL the engine download would
// fetch first, and records the answers for the download's open, which runs
// on a worker where no browser function may be called. A failed call, or a
// browser without the slot, records none: the environment's rules apply.
void AskProxies(NPP npp) noexcept
{
    char urls[UPDATE_SOURCE_URLS][UPDATE_SOURCE_URL_SIZE];
    int n = Update_GetSourceUrls(urls, UPDATE_SOURCE_URLS);
    for (int i = 0; i < n; i++) {
        char *value = nullptr;
        uint32_t len = 0;
        bool answered = NPVYR_BROWSER_HAS(getvalueforurl) &&
                        browserfuncs->getvalueforurl(npp, NPNURLVProxy, urls[i], &value, &len) ==
                            NPERR_NO_ERROR &&
                        value;
        PROXY_SetBrowserAnswer(urls[i], answered ? value : nullptr, answered ? len : 0);
        NPVYR_MemFree(value);
    }
}

// The hooks every context gets. The status hook runs on a session thread,
// where no browser or X function may be called: it only wakes the face.
const PlugHostHooks npvyr_browserfuncs = {NPVYR_BeginDownload, NPFace_Wake};

// ---- The element's widget ------------------------------------------------------

// The Xt event handler on the element's widget: a press of button 1 starts
// the context (client data); when the start is refused, the active single
// instance is told to quit without waiting, so that a later click can start
// this one. Every other event is ignored; the dispatch flag is left alone.
void myxteventcallback(Widget, XtPointer clientdata, XEvent *event, Boolean *) noexcept
{
    if (!event || event->type != ButtonPress || event->xbutton.button != Button1)
        return;
    auto *ctx = static_cast<PlugContext *>(clientdata);
    // A click that stopped this engine may come twice (a double click): the
    // second neither starts it again nor stops another. A session that
    // ended by itself (a failure, the engine's exit) is started again even
    // in the moment before it is over.
    if (Plug_SessionStopping(ctx))
        return;
    AskProxies(static_cast<NpvyrInstance *>(ctx->hostdata)->npp);
    // Refused: another engine, or this one, holds the single shared
    // instance. Tell it to quit; a later click can then start this context.
    if (!Plug_StartContext(ctx))
        Plug_StopContext(nullptr, 0);
}

// An Expose of the element's window: the face is drawn again once the last
// of a series has come (the engine's own drawing is the engine's business).
void FaceExposed(Widget, XtPointer clientdata, XEvent *event, Boolean *) noexcept
{
    if (!event || event->type != Expose || event->xexpose.count != 0)
        return;
    auto *ctx = static_cast<PlugContext *>(clientdata);
    NPFace_Redraw(static_cast<NpvyrInstance *>(ctx->hostdata));
}

// Xt is destroying a widget that carries a handler: forget it, so that the
// instance's end does not reach into freed Xt memory, and the face no
// longer draws into its window.
void WidgetDestroyed(Widget widget, XtPointer clientdata, XtPointer) noexcept
{
    auto *hook = static_cast<NpvyrWidgetHook *>(clientdata);
    if (Sys_ListUnlink(&widgethooks, hook, &NpvyrWidgetHook::next)) {
        NPFace_WidgetGone(static_cast<NpvyrInstance *>(hook->context->hostdata), widget);
        std::free(hook);
    }
}

// The window's selection is one mask for the whole browser process: what the
// browser's Xt handlers on the widget select, and while the plug-in has the
// widget, its own events too. Xt selects only what it knows of, so a bare
// selection of the plug-in's mask would take the browser's events away.
void SelectInput(Display *display, Window window, Widget widget, long extra)
{
    x.XSelectInput(display, window, static_cast<long>(x.XtBuildEventMask(widget)) | extra);
}

bool WidgetHooked(Widget widget)
{
    for (NpvyrWidgetHook *hook = widgethooks; hook; hook = hook->next)
        if (hook->widget == widget)
            return true;
    return false;
}

// Takes the handler of ctx off every widget that still carries it but keep
// (null: off every one); a widget that no context keeps gets the browser's
// own selection back.
void UnhookContext(PlugContext *ctx, Widget keep)
{
    auto mine = [&](const NpvyrWidgetHook *hook) {
        return hook->context == ctx && hook->widget != keep;
    };
    auto release = [&](NpvyrWidgetHook *hook) {
        Widget widget = hook->widget;
        x.XtRemoveCallback(widget, NPVYR_XT_DESTROY_CALLBACK, WidgetDestroyed, hook);
        x.XtRemoveEventHandler(widget, NPVYR_HANDLER_MASK, False, myxteventcallback, ctx);
        x.XtRemoveEventHandler(widget, ExposureMask, False, FaceExposed, ctx);
        std::free(hook);
        if (!WidgetHooked(widget) && x.XtIsRealized(widget))
            SelectInput(x.XtDisplay(widget), x.XtWindow(widget), widget, 0);
    };
    Sys_ListUnlinkEach(&widgethooks, &NpvyrWidgetHook::next, mine, release);
}

// Puts the click handler of ctx on widget once; a widget already carrying it
// is left as it is. The context's other widgets lose it: the engine follows
// the window given last, and a click in an earlier one, which the browser may
// keep or hand to another instance, must not start it.
void HookWidget(Widget widget, PlugContext *ctx)
{
    UnhookContext(ctx, widget);
    for (NpvyrWidgetHook *hook = widgethooks; hook; hook = hook->next)
        if (hook->widget == widget && hook->context == ctx)
            return;
    auto *hook = static_cast<NpvyrWidgetHook *>(std::calloc(1, sizeof(NpvyrWidgetHook)));
    if (!hook)
        return; // without a record the handler could not be taken off again
    hook->widget = widget;
    hook->context = ctx;
    hook->next = widgethooks;
    widgethooks = hook;
    x.XtAddEventHandler(widget, NPVYR_HANDLER_MASK, False, myxteventcallback, ctx);
    x.XtAddEventHandler(widget, ExposureMask, False, FaceExposed, ctx);
    x.XtAddCallback(widget, NPVYR_XT_DESTROY_CALLBACK, WidgetDestroyed, hook);
}

// ---- Instance callbacks, placed in the plug-in table by NP_GetEntryPoints ----

PlugContext *ContextOf(NPP instance)
{
    return instance ? static_cast<PlugContext *>(instance->pdata) : nullptr;
}

// Creates the instance's context in pdata and applies the attributes in order
// through the property table. NPERR_INVALID_INSTANCE_ERROR for a null instance
// or one that has a context already; NPERR_INVALID_PLUGIN_ERROR for a mode
// other than NP_EMBED and NP_FULL; NPERR_OUT_OF_MEMORY_ERROR when no context
// can be made. Unknown or refused attributes are dropped.
NPError NPP_New(NPMIMEType, NPP instance, uint16_t mode, int16_t argc, char *argn[],
                char *argv[], NPSavedData *) noexcept
{
    if (!instance || instance->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (mode != NP_EMBED && mode != NP_FULL)
        return NPERR_INVALID_PLUGIN_ERROR;
    NpvyrInstance *face = NPFace_Create(instance);
    PlugContext *ctx = face ? Plug_CreateContext(face, &npvyr_browserfuncs) : nullptr;
    instance->pdata = ctx;
    if (!ctx) {
        NPFace_Free(face);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    face->ctx = ctx;
    // In the page's order, so later attributes override earlier ones.
    for (int i = 0; i < argc && argn && argv; i++) {
        if (!argn[i])
            continue;
        Plug_SetString(ctx, Plug_FindProp(ctx, argn[i]), argv[i]);
    }
    // Before a script can start it; a click asks again.
    AskProxies(instance);
    return NPERR_NO_ERROR;
}

// Takes the click handler off every widget of the instance that still
// exists, detaches the instance's script objects, then releases the context
// (stopping its engine and waiting for its session thread) and clears pdata.
// NPERR_INVALID_INSTANCE_ERROR when there is no context.
NPError NPP_Destroy(NPP instance, NPSavedData **) noexcept
{
    PlugContext *ctx = ContextOf(instance);
    if (!ctx)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Nothing may reach the context once it is released: neither a click
    // through Xt nor a script through an object the browser still holds, nor
    // a wake of its session, which ends inside the release.
    auto *face = static_cast<NpvyrInstance *>(ctx->hostdata);
    NPFace_BeginDestroy(face);
    UnhookContext(ctx, nullptr);
    npscript_forgetcontext(ctx);
    Plug_DestroyContext(ctx);
    NPFace_Free(face);
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

// Hooks the element's window: puts the click handler on its Xt widget,
// selects input on it beside the browser's own selection, and records it with
// its size. A null window, a null window id,
// no display or a window without an Xt widget records and registers nothing
// and still gives NPERR_NO_ERROR. NPERR_INVALID_INSTANCE_ERROR without a
// context.
NPError NPP_SetWindow(NPP instance, NPWindow *window) noexcept
{
    PlugContext *ctx = ContextOf(instance);
    if (!ctx)
        return NPERR_INVALID_INSTANCE_ERROR;
    // Until a real window comes there is nothing to watch or record.
    if (!window || !window->window || !window->ws_info || !NPVYR_XReady())
        return NPERR_NO_ERROR;
    auto *wsinfo = static_cast<NPSetWindowCallbackStruct *>(window->ws_info);
    auto *display = static_cast<Display *>(wsinfo->display);
    if (!display)
        return NPERR_NO_ERROR;
    auto xwindow = static_cast<Window>(reinterpret_cast<uintptr_t>(window->window));
    Widget widget = x.XtWindowToWidget(display, xwindow);
    if (!widget)
        return NPERR_NO_ERROR;
    // After the handler, so that Xt's own selection for it is in the mask.
    HookWidget(widget, ctx);
    SelectInput(display, xwindow, widget, NPVYR_SELECT_MASK);
    Plug_ChangeWindow(ctx, window->window, 0, 0, static_cast<int>(window->width),
                      static_cast<int>(window->height));
    NPFace_SetWindow(static_cast<NpvyrInstance *>(ctx->hostdata), display, xwindow, widget,
                     static_cast<Visual *>(wsinfo->visual), wsinfo->colormap,
                     static_cast<int>(window->width), static_cast<int>(window->height));
    return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP, NPMIMEType, NPStream *, NPBool, uint16_t *) noexcept
{
    return NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP, NPStream *, NPReason) noexcept
{
    return NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream *, const char *) noexcept {}

// Always NPVYR_WRITE_READY.
int32_t NPP_WriteReady(NPP, NPStream *) noexcept
{
    return NPVYR_WRITE_READY;
}

// Accepts and drops the data: returns len.
int32_t NPP_Write(NPP, NPStream *, int32_t, int32_t len, void *) noexcept
{
    return len;
}

void NPP_Print(NPP, NPPrint *) noexcept {}

// 0: not handled.
int16_t NPP_HandleEvent(NPP, void *) noexcept
{
    return 0;
}

void NPP_URLNotify(NPP, const char *, NPReason, void *) noexcept {}

// For NPPVpluginScriptableNPObject: stores a new script object from the
// browser's createobject (owned by the browser from then on; a new one on
// every request) and returns NPERR_NO_ERROR, or NPERR_OUT_OF_MEMORY_ERROR when
// the browser makes none. Anything else: NPERR_INVALID_PARAM.
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value) noexcept
{
    if (variable != NPPVpluginScriptableNPObject || !value || !NPVYR_BROWSER_HAS(createobject))
        return NPERR_INVALID_PARAM;
    // The browser's createobject hands the object over with the one
    // reference the browser releases.
    NPObject *obj =
        browserfuncs->createobject(instance, const_cast<NPClass *>(&npscript_class));
    *static_cast<NPObject **>(value) = obj;
    return obj ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;
}

// NPERR_INVALID_PARAM.
NPError NPP_SetValue(NPP, NPNVariable, void *) noexcept
{
    return NPERR_INVALID_PARAM;
}

} // namespace

// ---- Library entry points -------------------------------------------------

NPError NP_Initialize(NPNetscapeFuncs *bfuncs, NPPluginFuncs *pfuncs) noexcept
{
    Plug_CreateGlobalLock();
    browserfuncs = bfuncs;
    NPError err = NP_GetEntryPoints(pfuncs);
    if (err != NPERR_NO_ERROR)
        return err;
    return x_initlibs() ? NPERR_NO_ERROR : NPERR_MODULE_LOAD_FAILED_ERROR;
}

NPError NP_GetEntryPoints(NPPluginFuncs *pfuncs) noexcept
{
    if (!pfuncs || pfuncs->size < NPVYR_PLUGINFUNCS_SIZE)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // Slot by slot: the browser's table may end right after setvalue.
    pfuncs->size = NPVYR_PLUGINFUNCS_SIZE;
    pfuncs->version = NPVYR_PLUGINFUNCS_VERSION;
    pfuncs->newp = NPP_New;
    pfuncs->destroy = NPP_Destroy;
    pfuncs->setwindow = NPP_SetWindow;
    pfuncs->newstream = NPP_NewStream;
    pfuncs->destroystream = NPP_DestroyStream;
    pfuncs->asfile = NPP_StreamAsFile;
    pfuncs->writeready = NPP_WriteReady;
    pfuncs->write = NPP_Write;
    pfuncs->print = NPP_Print;
    pfuncs->event = NPP_HandleEvent;
    pfuncs->urlnotify = NPP_URLNotify;
    pfuncs->javaClass = nullptr;
    pfuncs->getvalue = NPP_GetValue;
    pfuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

const char *NP_GetMIMEDescription(void) noexcept
{
    return NPVYR_MIME_DESCRIPTION;
}

NPError NP_GetValue(void *, NPPVariable variable, void *value) noexcept
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
    case NPPVpluginDescriptionString:
        *static_cast<const char **>(value) = NPVYR_PLUGIN_NAME;
        return NPERR_NO_ERROR;
    default:
        return NPERR_INVALID_PARAM;
    }
}

NPError NP_Shutdown(void) noexcept
{
    return NPERR_NO_ERROR;
}
