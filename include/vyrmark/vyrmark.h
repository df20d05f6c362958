/* Vyrmark for hosts: everything a program needs to drive the plug-in library
 * (libnpvyr.so) without a browser. Compiles as C and as C++.
 *
 * A host loads the library (dlopen, or links it), calls Plug_GetFuncs(1) and
 * calls only through the slots of the table it returns:
 *
 *   const PlugHostFuncs *f = Plug_GetFuncs(PLUG_FUNCS_VERSION);
 *   PlugHostHooks hooks = {0, my_status_changed};
 *   PlugContext *ctx = f->CreateContext(my_data, &hooks);
 *   f->SetString(ctx, f->FindProp(ctx, "game"), "q2");
 *   f->ChangeWindow(ctx, (void *)xwindow, 0, 0, 640, 480);
 *   f->StartContext(ctx);
 *   ...
 *   f->DestroyContext(ctx);
 *
 * Threads: call every slot on one thread of yours (the host's thread). The
 * status-changed hook is called on the context's session thread; it must not
 * call into the table while your thread may hold the context lock. A simple
 * way: let the hook wake your thread, which then reads what it needs.
 *
 * Reading while an engine runs: take the context lock around the reads
 * (LockPlugin(ctx, 1) ... LockPlugin(ctx, 0)). Never hold it across a setter,
 * a start, a stop or a release: those take it themselves, and it is not
 * re-entrant. A context has its lock from CreateContext on, so taking it
 * before the first start takes it too.
 *
 * What a host can read:
 *   - "running"  (integer): 1 while a session is wanted or runs.
 *   - "ended"    (integer): how the last session ended, a PlugEnded value;
 *                PLUG_ENDED_NONE while a session runs and before any start.
 *   - "server"   (text): while running, the server the engine reports ("" until
 *                it reports one); otherwise the last server, stream or map set.
 *   - "plugver"  (float): the plug-in version, 10500.
 *   - "build"    (text): "VYR " and the build's date and time.
 *   - "multiple" (float): 1 when the context may run beside the single shared one.
 *   - "status"   (text, read only, row PLUG_PROP_STATUS): the status text, the
 *                engine's last status line, the download's progress ("Download
 *                pending. At %u of %u.") or a failure text. The same text is
 *                PlugContextHead.statusmessage, read under the context lock
 *                (see Plug_StatusText).
 *   - "boxbgcolor", "boxfgcolor" (text): the colours of the face a browser
 *                draws in the element while no engine does, "#rrggbb" ("" for
 *                the default); written as "#rrggbb" or "r,g,b".
 *   - "boxmessage" (text): the face's first line before a start.
 * Texts from GetString are the caller's and go back through GotString.
 */
#ifndef VYRMARK_H
#define VYRMARK_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#define VYRMARK_EXTERN_C extern "C"
#define VYRMARK_NOEXCEPT noexcept
#else
#define VYRMARK_EXTERN_C
#define VYRMARK_NOEXCEPT
#endif

/* Marks the library's exported names, here and inside the library: C linkage
 * and default visibility (everything else is built hidden). A declaration in
 * C++ ends with VYRMARK_NOEXCEPT, as its definition does. */
#define VYRMARK_API VYRMARK_EXTERN_C __attribute__((visibility("default")))

/* The version of the table this header describes. */
#define PLUG_FUNCS_VERSION 1
/* Bytes of the status text, terminator included. */
#define PLUG_STATUS_SIZE 256
/* The plug-in version "plugver" reports. */
#define PLUG_VERSION_NUMBER 10500

/* The indexes of the rows added after the first table; FindProp finds every
 * row by name as well. Rows are only ever added behind these. */
enum {
    PLUG_PROP_STATUS = 23,     /* "status", read only */
    PLUG_PROP_BOXBGCOLOR = 24, /* "boxbgcolor" */
    PLUG_PROP_BOXFGCOLOR = 25, /* "boxfgcolor" */
    PLUG_PROP_BOXMESSAGE = 26  /* "boxmessage" */
};

/* One context per element or instance; its record is the library's. */
typedef struct PlugContext PlugContext;

/* The host's two functions, read once by CreateContext (the record need not
 * outlive the call). */
typedef struct PlugHostHooks {
    /* Asks the host to fetch url; the library stores it and never calls it
     * today. Nonzero when the host accepted. May be null. */
    int (*begindownload)(void *hostdata, void *notifydata, const char *url);
    /* Called with the host data on the session thread, with no lock held,
     * whenever the status text or the session's state may have changed; also
     * when the engine has started and when the session ends. May be null. */
    void (*statuschanged)(void *hostdata);
} PlugHostHooks;

/* How a context's last session ended: the "ended" property (read only). A
 * start sets PLUG_ENDED_NONE; the session sets its kind just before its last
 * status-changed call, and before "running" becomes 0. */
typedef enum PlugEnded {
    PLUG_ENDED_NONE = 0,            /* a session runs, or none has run yet */
    PLUG_ENDED_ENGINE = 1,          /* the engine was launched and has ended: by
                                     * itself (a file that cannot be executed
                                     * ends at once), or after a stop */
    PLUG_ENDED_NO_ENGINE = 2,       /* no engine was launched: none installed and
                                     * no download possible, or no process could
                                     * be made for it */
    PLUG_ENDED_DOWNLOAD_FAILED = 3, /* the engine download or its install failed,
                                     * or the engine is on a file system mounted
                                     * noexec: no engine ran */
    PLUG_ENDED_STOPPED = 4          /* stopped before an engine was launched, as
                                     * while the engine downloads */
} PlugEnded;

/* The leading fields of the context record, which a host may read (never
 * write): the rest of the record is the library's own. */
typedef struct PlugContextHead {
    int32_t running;          /* 1 while a session is wanted or runs */
    float availableversion;   /* the "availver" setting */
    char statusmessage[PLUG_STATUS_SIZE]; /* the status text, always ended */
} PlugContextHead;

/* The host function table of version 1: fifteen slots in this fixed order.
 *
 * CreateContext  a new context, or null when either argument is null or
 *                memory runs out. hostdata is handed back to the hooks.
 * DestroyContext stops the engine (within about 1.5 seconds), waits for the
 *                session and releases the context. No lock held. Null is
 *                ignored.
 * LockPlugin     takes (lock nonzero) or releases the context lock.
 * StartContext   starts the session: the engine, or its download first when
 *                none is installed. 0 when another single-instance context
 *                runs (or this one does), else 1. A start asked while the
 *                context's session is still ending (after a StopContext, or
 *                "running" set to 0) is kept and runs as soon as that session
 *                has ended, under the single-instance rule of that moment; it
 *                answers 1 and "running" stays 1. A stop or a release drops it.
 * StopContext    tells the engine to quit; with wait nonzero waits for the
 *                session to end. ctx null means the single shared one.
 * ChangeWindow   records the X window (its id cast to a pointer) and the
 *                engine's area in it; a running engine follows. 1 when the
 *                window differs from the one recorded before; 0 for a null
 *                context.
 * FindProp       index of a property by name (any case), or -1; ctx unused.
 * SetString, SetInteger, SetFloat, SetWString
 *                write a property: 1 when it was taken (also when its value
 *                was refused by a check), 0 for a bad index, null context or
 *                text, a kind the property cannot take, or an engine setting
 *                written while no engine runs.
 * GetString, GetInteger, GetFloat
 *                1 and the value stored, or 0 with nothing stored (also for a
 *                null context or value pointer); there is no conversion
 *                between kinds.
 * GotString      releases a text from GetString; null is ignored.
 */
typedef struct PlugHostFuncs {
    PlugContext *(*CreateContext)(void *hostdata, const PlugHostHooks *hooks);
    void (*DestroyContext)(PlugContext *ctx);
    void (*LockPlugin)(PlugContext *ctx, int lock);
    int (*StartContext)(PlugContext *ctx);
    void (*StopContext)(PlugContext *ctx, int wait);
    int (*ChangeWindow)(PlugContext *ctx, void *window, int left, int top, int width,
                        int height);
    int (*FindProp)(PlugContext *ctx, const char *name);
    int (*SetString)(PlugContext *ctx, unsigned index, const char *value);
    int (*GetString)(PlugContext *ctx, unsigned index, char **value);
    void (*GotString)(char *value);
    int (*SetInteger)(PlugContext *ctx, unsigned index, int32_t value);
    int (*GetInteger)(PlugContext *ctx, unsigned index, int32_t *value);
    int (*SetFloat)(PlugContext *ctx, unsigned index, float value);
    int (*GetFloat)(PlugContext *ctx, unsigned index, float *value);
    int (*SetWString)(PlugContext *ctx, unsigned index, const wchar_t *value);
} PlugHostFuncs;

/* The table for version, or null for a version the library does not know.
 * The library exports it under this name; a host that loads the library at
 * run time resolves it with dlsym and keeps the type below. */
VYRMARK_API const PlugHostFuncs *Plug_GetFuncs(int version) VYRMARK_NOEXCEPT;
typedef const PlugHostFuncs *(*PlugGetFuncsFunction)(int version);

/* The context's status text, to be read under the context lock (or before the
 * first start). The pointer stays valid as long as the context. */
static inline const char *Plug_StatusText(const PlugContext *ctx)
{
    return ((const PlugContextHead *)(const void *)ctx)->statusmessage;
}

#ifdef __cplusplus
}
#endif

#endif
