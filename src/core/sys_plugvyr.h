// The engine session: starting a context, the session thread that owns its
// engine process, and the reading of the engine's lines.
//
// Threads: Plug_StartContext runs on the host's thread; the others run on the
// context's session thread. Lock order: a context lock before globalmutex;
// the session thread never holds both, and publishes the status text, the
// reported server and the engine's input pipe under the context lock. The
// engine download is followed through its owner (engineupdate.h), the engine
// process handled through sys_process.h; the times and steps of an engine's
// end are the session's own.
#ifndef SYS_PLUGVYR_H
#define SYS_PLUGVYR_H

#include "cmdline.h"
#include "plugcontext.h"

#include <atomic>
#include <cstddef>

// Stack of a session thread. The platform takes the thread's static TLS out
// of the requested size, and a browser's can be large.
constexpr int PLUG_SESSION_STACK = 256 * 1024;

// Most sessions (each with its engine) that run at once in a process. Each
// engine holds a thread and four descriptors of the host (two pipe ends, its
// pidfd, the stop event) and a window's worth of the machine: a page with
// hundreds of contexts would run the host out of descriptors (1024 by
// default), and no player watches more than a few engines at once. A start
// beyond it is refused, with a log line, as the single-instance rule
// refuses one.
constexpr int PLUG_MAX_ENGINES = 8;

// Slots of the session's argument vector, as many as the printable command
// line has; the last stays null, so the engine gets one element fewer.
constexpr int PLUG_ARGV_SLOTS = PLUG_CMDLINE_SLOTS;

// How long an engine gets after a stop (or after its output ended while it
// still runs) before its process group gets SIGTERM, and after that SIGKILL.
constexpr int PLUG_QUIT_GRACE_MS = 1000;
constexpr int PLUG_TERM_GRACE_MS = 250;
// After SIGKILL: how long the output may stay open (a descendant in another
// process group can hold it) before the session ends anyway.
constexpr int PLUG_KILL_GRACE_MS = 50;

// An engine whose exec fails because a descriptor is open for writing on it
// (ETXTBSY) is tried again, PLUG_BUSY_WAIT_MS apart, for up to a second: a
// child another thread spawns holds a copy of the download's descriptor
// until its own exec, which on a busy machine can take a while.
constexpr int PLUG_BUSY_TRIES = 100;
constexpr int PLUG_BUSY_WAIT_MS = 10;

// While it waits for the engine download, a session renews the progress
// text this often (at least four times a second, so the bar moves); the end
// of the download wakes it at once whatever this says.
constexpr int PLUG_PROGRESS_MS = 200;
// The renewal interval in force: PLUG_PROGRESS_MS unless a test hook has
// changed it. Nothing in the library itself writes it.
extern std::atomic<int> plug_progressms;

// Test hook (src/core/testhooks/, linked only into the test builds): sets
// (or with 0 or less, restores) the interval at which a waiting session
// renews its progress text; a test that sets it longer than it waits shows
// that the engine's start comes from the download's end, not from a renewal.
void Plug_SetProgressIntervalForTests(int ms) noexcept;

// Longest engine line the reader holds, newline excluded: 1023 characters.
constexpr int PLUG_LINE_SIZE = 1024;

// Most bytes one read of the engine's output takes. Lines come out the same
// whatever the size; a byte per read could not keep up with an engine that
// floods its output, so a stop had to wait for the backlog to drain.
constexpr int PLUG_READ_SIZE = 4096;

// The engine line being put together from the engine's output.
struct PlugEngineLine {
    char text[PLUG_LINE_SIZE + 1];
    int held; // bytes in text, below PLUG_LINE_SIZE between calls
};

// Starts the context's session. Returns 0 when another single-instance
// context (or this one) holds activecontext and the context allows no
// second instance, or when the session thread or its stop event cannot be
// created (nothing stays changed then); else 1, also when it already runs.
// A start while the session is ending (stopped, or ended and not yet over)
// is kept (1): that session's thread runs it at its end, under the
// single-instance rule of that moment; a stop drops it.
// Joins an earlier, ended session's thread first, and closes that session's
// input pipe; a session it starts has ended at PLUG_ENDED_NONE. Host's
// thread; may hold the context lock (the running property does), never
// globalmutex.
int Plug_StartContext(PlugContext *ctx) noexcept;

// Whether the context's session is ending: stopped, or ended by itself, and
// not yet over. A start now would be kept for its end. Host's thread.
bool Plug_SessionEnding(const PlugContext *ctx) noexcept;

// Whether the context's session runs and a stop has been asked of it.
bool Plug_SessionStopping(const PlugContext *ctx) noexcept;

// Builds the argument vector of the engine at the path engine (one the
// lookup found) and launches it with its two pipes, then writes the window
// command and publishes the input pipe. Returns 1 when the engine runs, and
// also when its binary could not be executed (the output pipe then ends at
// once); 0 when the vector cannot be built, a pipe cannot be made, no
// process can be created, or the binary's file system is mounted noexec
// (logged with exec's error). Session thread only.
int Plug_CreatePluginProcess(PlugContext *ctx, const char *engine) noexcept;

// Takes n bytes of the engine's output into line (zeroed before the first
// call): each newline ends a line, which the engine-line table handles
// ("status ", "status", "curserver "; any other line is logged), and
// PLUG_LINE_SIZE bytes without one are dropped with "ERROR: Pipe full!". The
// reading loop hands over whatever one read gave. Takes the context lock to
// publish and calls the status-changed hook, so the caller holds no lock.
// Session thread only.
void Plug_EngineBytes(PlugContext *ctx, PlugEngineLine *line, const char *bytes,
                      size_t n) noexcept;

// The session thread's function: launch (or wait for the engine download),
// read the engine's lines until its output ends or a stop ends it, reap the
// engine, then give the window back (engineowns 0), set ended to how the
// session ended (PlugEnded), call the hook, forget the server the engine
// reported and release activecontext; then run a start kept for this end as
// a new session on the same thread, or clear running. Always 0. While it
// waits it publishes what it does (activity) and the download's progress.
int Plug_PluginThread(void *ctx) noexcept;

#endif
