// The plug-in context: one record per page element or host-made instance.
//
// Threads: the host's thread runs every operation here; the context's session
// thread also sends commands and takes the context lock. The context lock
// (mutex) guards the settings between those two threads; fields that the
// session thread writes and the host reads without it are atomics.
#ifndef PLUGCONTEXT_H
#define PLUGCONTEXT_H

#include "sys_linux_threads.h"
#include "vyrmark.h" // PlugHostHooks and the host function table hosts see

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// What the engine is told to do at launch.
enum PlugMode : int32_t {
    PM_NONE = 0,   // no server, stream or map given
    PM_STREAM = 1, // watch the stream in serveraddress
    PM_JOIN = 3,   // join the server in serveraddress
    PM_MAP = 5,    // load the map in serveraddress
};

// Bytes of the fixed text fields, terminator included: the status text's size
// that hosts see, which the other fixed texts share.
constexpr int PLUG_TEXT_FIELD = PLUG_STATUS_SIZE;

// What a session is doing before its engine runs, for a host that shows it.
enum PlugActivity : int32_t {
    PLUG_ACT_NONE = 0,        // no session, or it has ended
    PLUG_ACT_STARTING = 1,    // looking for the engine and launching it
    PLUG_ACT_PENDING = 2,     // another process of the user downloads the engine
    PLUG_ACT_CONNECTING = 3,  // the download looks up its server and asks for the file
    PLUG_ACT_DOWNLOADING = 4, // the engine's bytes come in (see PlugProgress)
    PLUG_ACT_VERIFYING = 5,   // every byte is in; its digest and install run
    PLUG_ACT_ENGINE = 6,      // the engine has been given the window
};

// How far the engine download is, as a session that waits for it saw it.
constexpr uint32_t PLUG_SIZE_UNKNOWN = 0xFFFFFFFFu;
struct PlugProgress {
    uint32_t received;   // bytes on disk
    uint32_t total;      // the engine's size, PLUG_SIZE_UNKNOWN when not announced
    double rate;         // bytes per second over the last seconds, 0 while unknown
    int64_t secondsleft; // -1 while unknown
};

// The look of the element while no engine draws in it: colours as 0xRRGGBB,
// PLUG_COLOR_DEFAULT for the host's own.
constexpr int32_t PLUG_COLOR_DEFAULT = -1;

// Fields in the record's fixed order; "host" is the host's thread, "session"
// the context's session thread.
struct PlugContext {
    std::atomic<int32_t> running; // 1 while a session is wanted or active; start sets, session clears
    float availableversion;       // "availver"; read by nothing
    char statusmessage[PLUG_TEXT_FIELD]; // written by the session under the context lock;
                                         // hosts read it holding that lock
    void *window;          // X window id the engine draws into; context lock
    int32_t windowleft;    // engine area inside window, pixels; context lock
    int32_t windowtop;
    int32_t windowwidth;
    int32_t windowheight;
    char *datadownload;    // owned; "datadownload"; context lock
    char *gamename;        // owned; "game", "q1" at creation; context lock
    char *currentserver;   // owned; the server this session's engine reports, null
                           // until it reports one and after the session; context lock
    void *hostdata;        // the host's own value, handed back to the hooks
    PlugMode mode;         // context lock
    char serveraddress[PLUG_TEXT_FIELD]; // server, stream or map by mode; context lock
    char splashurl[PLUG_TEXT_FIELD];     // "splash"; read by nothing
    SysMutex *mutex;       // the context lock; made with the context, never null
    SysThread *sessionthread; // the session thread's handle until it is joined
    int32_t multipleinstances; // 1: may run beside the single shared engine
    PlugContext *next;     // contextlist link, host's thread only
    int (*begindownload)(void *hostdata, void *notifydata, const char *url);
    void (*statuschanged)(void *hostdata);
    std::atomic<int> pipetoengine;   // write end into the engine's input, 0 for none
    std::atomic<int> pipefromengine; // read end of the engine's output, 0 for none
    pid_t enginepid;                 // the engine process, 0 before the first launch; session
    // Beyond the fixed fields. A stop sets the flag and then signals the event,
    // both without a lock (a stop comes with and without the context lock
    // held); the session waits on the event beside the engine's output, and a
    // start clears both before it creates the next session thread.
    std::atomic<int> stoprequested;  // 1 once a stop was asked for this session
    std::atomic<int> stopevent;      // eventfd, made by the first start, closed by release; 0 none
    // How the last session ended (PlugEnded): a start sets PLUG_ENDED_NONE,
    // the session its kind just before its last hook call and before it
    // clears running. Read without a lock.
    std::atomic<int32_t> ended;
    // A start asked while the session was ending after a stop: that session
    // runs it when it has ended instead of ending; a stop drops it. Written
    // under globalmutex.
    std::atomic<int32_t> startkept;
    // 1 from the engine's first window command until its session has ended:
    // the window is the engine's. A host that draws in the window holds the
    // context lock while it draws and draws only while this is 0; it is
    // written under that lock.
    std::atomic<int32_t> engineowns;
    // Commands being written without the context lock (a stop's quit), so
    // an input pipe is closed only once no write can still reach it.
    std::atomic<int32_t> commandwriters;
    PlugActivity activity; // context lock; the session writes it
    PlugProgress progress; // context lock; the session writes it
    int32_t untrusted;     // context lock: the last session failed on an engine
                           // this process does not fetch again
    int32_t boxbgcolor;    // "boxbgcolor"; context lock
    int32_t boxfgcolor;    // "boxfgcolor"; context lock
    char boxmessage[PLUG_TEXT_FIELD]; // "boxmessage", control bytes as '?'; context lock
};

// What a host needs to show the element while no engine draws in it, copied
// at one moment.
struct PlugView {
    int32_t running;
    int32_t ended;      // PlugEnded
    int32_t engineowns; // the engine has the window: show nothing
    PlugActivity activity;
    PlugProgress progress;
    int32_t untrusted;
    int32_t startkept;
    PlugMode mode;
    char status[PLUG_TEXT_FIELD];
    char game[64];
    char target[PLUG_TEXT_FIELD];
    char boxmessage[PLUG_TEXT_FIELD];
    int32_t boxbgcolor, boxfgcolor;
};

// The record begins with the fields hosts read through PlugContextHead
// (vyrmark.h): the same offsets and sizes.
static_assert(offsetof(PlugContext, running) == offsetof(PlugContextHead, running) &&
              sizeof(PlugContext::running) == sizeof(PlugContextHead::running));
static_assert(offsetof(PlugContext, availableversion) ==
                  offsetof(PlugContextHead, availableversion) &&
              sizeof(PlugContext::availableversion) == sizeof(PlugContextHead::availableversion));
static_assert(offsetof(PlugContext, statusmessage) == offsetof(PlugContextHead, statusmessage) &&
              sizeof(PlugContext::statusmessage) == sizeof(PlugContextHead::statusmessage));

// Every live context, newest first; changed only on the host's thread.
extern PlugContext *contextlist;
// The context whose engine runs as the single shared instance, or null.
extern std::atomic<PlugContext *> activecontext;
// Guards starting contexts and the open engine download (engineupdate.h);
// created by Plug_CreateGlobalLock.
extern SysMutex *globalmutex;

// Creates globalmutex unless it exists. The library's two doors call it
// before anything else: Plug_GetFuncs for hosts, NP_Initialize for browsers.
// Host's thread, before any session thread exists.
void Plug_CreateGlobalLock() noexcept;

// Longest console command, newline included: one pipe write of at most this
// many bytes is all or nothing.
constexpr int PLUG_MAX_COMMAND = 1022;

// A new context at the head of contextlist, with its lock, or null when
// either argument is null or memory or the lock cannot be had (nothing is
// added then).
PlugContext *Plug_CreateContext(void *hostdata, const PlugHostHooks *hooks) noexcept;

// Stops the context's engine, waits for its session thread (at most about 1.5
// seconds, whatever the engine does), closes the session's input pipe and the
// stop event, and releases the context with everything it owns. The host's
// data is not touched; null is ignored. Host's thread, no context lock held.
void Plug_DestroyContext(PlugContext *ctx) noexcept;

// Takes (lock nonzero) or releases the context lock; nothing when ctx is null.
void Plug_LockPlugin(PlugContext *ctx, int lock) noexcept;

// Tells the engine of ctx (null: of activecontext) to quit and raises the
// context's stop request, which its session obeys: an engine that has not
// ended within a second is terminated, then killed. With wait nonzero also
// waits for the session thread to end (within about 1.5 seconds). Takes no
// lock. Never call it with wait on the session thread itself, nor holding the
// context lock, which the session needs to publish its status.
void Plug_StopContext(PlugContext *ctx, int wait) noexcept;

// Records the window and its area and, while running, sends the window
// command. Returns 1 when the handle differs from the one held before; 0 for
// a null context.
int Plug_ChangeWindow(PlugContext *ctx, void *window, int left, int top, int width,
                      int height) noexcept;

// Sends one console command line to the context's engine, if it has one. A
// command longer than PLUG_MAX_COMMAND, or one the engine cannot take now, is
// dropped and logged; a write never blocks and never raises SIGPIPE.
void Plug_ExecuteCommand(PlugContext *ctx, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Sends "vid_recenter" with the recorded window and area. The window handle
// goes out as "0x" and lowercase hexadecimal digits, "0x0" for none. The
// caller holds the context lock.
void Plug_SendWindowCommand(PlugContext *ctx) noexcept;

// The same window command written to fd, a new engine input pipe that is not
// published in pipetoengine yet. The caller holds the context lock.
void Plug_SendWindowCommandTo(PlugContext *ctx, int fd) noexcept;

// Sends the command that takes the engine to a target of the recorded mode:
// "qtvplay", "map" or "connect" with text in double quotes; nothing for
// PM_NONE. fd is the engine's input (0: none, nothing is sent). The caller
// holds the context lock.
void Plug_SendTargetCommandTo(PlugContext *ctx, int fd, const char *text) noexcept;

// Copies what PlugView holds. The caller holds the context lock, so that
// engineowns cannot change until it releases it.
void Plug_ReadView(const PlugContext *ctx, PlugView *view) noexcept;

// Copies the status text into out (size bytes, always ended) under the context
// lock. Any thread that does not hold that lock; size at least 1.
void Plug_CopyStatus(PlugContext *ctx, char *out, int size) noexcept;

#endif
