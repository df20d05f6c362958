// The engine session: the start rule, the session thread, the engine process
// with its two pipes, the waiting phase over the engine download, the
// reading loop and the end of the engine.
#include "sys_plugvyr.h"

#include "cmdline.h"
#include "enginecause.h"
#include "engineloc.h"
#include "engineupdate.h"
#include "log.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "sys_process.h"
#include "sys_rate.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

std::atomic<int> plug_progressms{PLUG_PROGRESS_MS};

namespace {

constexpr const char *STATUS_NOTHING_TO_RUN =
    "Unable to determine engine to run. Plugin is not correctly installed.";

// Sessions that run now, at most PLUG_MAX_ENGINES: a place is taken under
// globalmutex (at a start, and by a kept start) and given back at the end
// of the session, once its engine is reaped.
std::atomic<int> sessions{0};

// Takes a place for a session; false, logged with the reason, when all are
// taken. The caller holds globalmutex. during: the start was kept for the
// end of a session.
bool TakePlace(bool during)
{
    if (sessions.load() < PLUG_MAX_ENGINES) {
        sessions.fetch_add(1);
        return true;
    }
    Con_Printf("A start %s refused: %d engines run already, the most at once\n",
               during ? "asked during the end of a session was" : "was", PLUG_MAX_ENGINES);
    return false;
}

void CallHook(PlugContext *ctx)
{
    if (ctx->statuschanged)
        ctx->statuschanged(ctx->hostdata);
}

// Hosts read the text holding the context lock, so it is written under it.
void SetStatus(PlugContext *ctx, std::string_view text)
{
    text = text.substr(0, PLUG_TEXT_FIELD - 1);
    ScopedMutex lock(ctx->mutex);
    std::memcpy(ctx->statusmessage, text.data(), text.size());
    ctx->statusmessage[text.size()] = 0;
}

bool StopRequested(PlugContext *ctx)
{
    return ctx->stoprequested.load() != 0;
}

// What the session does now, for a host that shows it; progress only while
// the engine's bytes come in.
void Publish(PlugContext *ctx, PlugActivity activity, const PlugProgress *progress = nullptr)
{
    ScopedMutex lock(ctx->mutex);
    ctx->activity = activity;
    ctx->progress = progress ? *progress : PlugProgress{0, PLUG_SIZE_UNKNOWN, 0, -1};
}

void MarkUntrusted(PlugContext *ctx, bool untrusted)
{
    ScopedMutex lock(ctx->mutex);
    ctx->untrusted = untrusted ? 1 : 0;
}

// A new session owes nothing to an earlier stop: the flag and the event are
// cleared. The caller holds globalmutex, under which a stop raises them.
void ClearStop(PlugContext *ctx)
{
    ctx->stoprequested.store(0);
    uint64_t pending;
    ssize_t ignored = read(ctx->stopevent, &pending, sizeof pending);
    (void)ignored;
}

// Sleeps up to ms, or less when a stop arrives or the latch (when not null)
// is set; true when a stop has come. The event is left signalled, so every
// later wait of this session returns at once.
bool WaitForStop(PlugContext *ctx, int ms, const SysLatch *latch = nullptr)
{
    pollfd events[2] = {{ctx->stopevent.load(), POLLIN, 0},
                        {latch ? Sys_LatchFd(latch) : -1, POLLIN, 0}};
    int64_t until = Sys_NowMs() + ms;
    while (!StopRequested(ctx)) {
        int left = Sys_MsUntil(until);
        if (left == 0 || (latch && Sys_LatchIsSet(latch)))
            return false;
        poll(events, latch ? 2 : 1, left);
    }
    return true;
}

// The engine's lines: keyword, whether the line must equal it, what it does
// with the text behind it. The first row that fits wins.
void StatusLine(PlugContext *ctx, std::string_view rest)
{
    SetStatus(ctx, rest);
    CallHook(ctx);
}

void ClearStatusLine(PlugContext *ctx, std::string_view rest)
{
    SetStatus(ctx, "");
    CallHook(ctx);
    Con_Printf("Status changed to \"%.*s\"\n", static_cast<int>(rest.size()), rest.data());
}

void ServerLine(PlugContext *ctx, std::string_view rest)
{
    char *server = strndup(rest.data(), rest.size());
    ScopedMutex lock(ctx->mutex);
    std::free(ctx->currentserver);
    ctx->currentserver = server;
}

struct EngineLine {
    std::string_view keyword;
    bool whole;
    void (*handle)(PlugContext *ctx, std::string_view rest);
};
constexpr EngineLine engine_lines[] = {
    {"status ", false, StatusLine},
    {"status", true, ClearStatusLine},
    {"curserver ", false, ServerLine},
};

void HandleLine(PlugContext *ctx, std::string_view line)
{
    for (const EngineLine &e : engine_lines) {
        if (e.whole ? line == e.keyword : line.starts_with(e.keyword)) {
            e.handle(ctx, line.substr(e.keyword.size()));
            return;
        }
    }
    Con_Printf("Unknown command from engine \"%.*s\"\n", static_cast<int>(line.size()),
               line.data());
}

// How far the session has gone against an engine that does not end: each
// step is due at deadline (-1: none yet).
enum EndStep { END_ASKED, END_TERMINATED, END_KILLED };
struct EngineEnd {
    EndStep step = END_ASKED;
    int64_t deadline = -1;
};

// Takes the next step once its time has come: SIGTERM a second after the
// stop, SIGKILL 250 ms later, each to the engine's process group (the engine
// leads a group of its own, and is not reaped before the signals are done).
// Returns false once even that is behind.
bool Escalate(pid_t pid, EngineEnd &end, int killgrace)
{
    if (end.deadline < 0 || Sys_NowMs() < end.deadline)
        return true;
    switch (end.step) {
    case END_ASKED:
        Sys_SignalGroup(pid, SIGTERM);
        end.step = END_TERMINATED;
        end.deadline = Sys_NowMs() + PLUG_TERM_GRACE_MS;
        return true;
    case END_TERMINATED:
        Sys_SignalGroup(pid, SIGKILL);
        end.step = END_KILLED;
        end.deadline = Sys_NowMs() + killgrace;
        return true;
    case END_KILLED:
        return false;
    }
    return false;
}

// The reading loop: waits on the engine's output and on the stop together.
// Ends at the output's end, at a read error, or when a stop has run its
// course without the output ending (a descendant in another process group
// can hold it open). Lines are handled until the stop signals the engine.
void ReadEngine(PlugContext *ctx, pid_t pid, EngineEnd &end)
{
    int fd = ctx->pipefromengine.load();
    PlugEngineLine line{};
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx->stopevent.load(), POLLIN, 0}};
    nfds_t watched = 2;
    for (;;) {
        if (watched == 2 && StopRequested(ctx)) {
            // The host's quit may have found no pipe yet (a stop during the
            // launch); this pipe stays open until the session is joined.
            Plug_ExecuteCommand(ctx, "quit force\n");
            watched = 1;
            end.deadline = Sys_NowMs() + PLUG_QUIT_GRACE_MS;
        }
        if (!Escalate(pid, end, PLUG_KILL_GRACE_MS)) {
            Con_Printf("Engine output still open after the engine was killed\n");
            return;
        }
        int n = poll(fds, watched, end.deadline < 0 ? -1 : Sys_MsUntil(end.deadline));
        if (n < 0 && errno != EINTR && !Sys_WouldBlock(errno)) {
            // The system's own diagnostic, kept as it is on purpose.
            perror("hello moo\n");
            SetStatus(ctx, "pipe error");
            return;
        }
        if (n <= 0 || !fds[0].revents)
            continue;

        char bytes[PLUG_READ_SIZE];
        ssize_t r = read(fd, bytes, sizeof bytes);
        if (r == 0) {
            Con_Printf("eof on pipe\n");
            SetStatus(ctx, "");
            return;
        }
        if (r < 0) {
            if (Sys_WouldBlock(errno) || errno == EINTR)
                continue;
            // The system's own diagnostic, kept as it is on purpose.
            perror("hello moo\n");
            SetStatus(ctx, "pipe error");
            return;
        }
        // Once the engine has been signalled, what it wrote before is not
        // worth the host's wait: a flood's backlog is read to its end unread.
        if (end.step == END_ASKED)
            Plug_EngineBytes(ctx, &line, bytes, static_cast<size_t>(r));
    }
}

// After the output: the engine gets what is left of its second (a second
// from the end of its output when no stop came), then SIGTERM and SIGKILL,
// and is reaped. No wait without bound: an engine that outlives even SIGKILL
// by two seconds is left (logged). A host that reaps every child itself
// leaves nothing to wait for: that counts as ended too.
void ReapEngine(pid_t pid, int pidfd, EngineEnd end)
{
    if (pid <= 0)
        return;
    constexpr int PLUG_REAP_AFTER_KILL_MS = 2000;
    if (end.step == END_KILLED)
        end.deadline = Sys_NowMs() + PLUG_REAP_AFTER_KILL_MS;
    else if (end.deadline < 0)
        end.deadline = Sys_NowMs() + PLUG_QUIT_GRACE_MS;
    while (!Sys_WaitProcessEnd(pid, pidfd, end.deadline)) {
        if (end.step == END_KILLED) {
            Con_Printf("Engine %d did not end after SIGKILL; left unreaped\n",
                       static_cast<int>(pid));
            return;
        }
        Escalate(pid, end, PLUG_REAP_AFTER_KILL_MS);
    }
    Sys_ReapProcess(pid);
}

void RunEngine(PlugContext *ctx)
{
    pid_t pid = ctx->enginepid;
    int pidfd = pid > 0 ? Sys_OpenPidfd(pid) : -1;
    EngineEnd end;
    ReadEngine(ctx, pid, end);
    // The session owns the end it reads; the input's write end belongs to
    // the host's thread, which writes the commands (see Plug_StartContext).
    int fd = ctx->pipefromengine.exchange(0);
    if (fd > 0)
        close(fd);
    ReapEngine(pid, pidfd, end);
    if (pidfd >= 0)
        close(pidfd);
}

// How a launch came out.
enum LaunchResult {
    LAUNCH_FAILED = 0, // no engine process (logged)
    LAUNCH_RAN = 1,    // the engine runs, or its output ends at once
    LAUNCH_NOEXEC = 2, // the engine's folder lets no program run: nothing ran (logged)
};

// Whether exec's err comes from a file system mounted so that nothing on it
// runs, rather than from the file.
bool MountedNoExec(const char *path, int err)
{
    struct statvfs st;
    return (err == EACCES || err == EPERM) && statvfs(path, &st) == 0 && (st.f_flag & ST_NOEXEC);
}

LaunchResult Launch(PlugContext *ctx, char **argv, const PlugTarget &used)
{
    int out[2], in[2];
    if (Sys_Pipe(out) != 0) {
        Con_Printf("Unable to create the engine's pipes\n");
        return LAUNCH_FAILED;
    }
    if (Sys_Pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        Con_Printf("Unable to create the engine's pipes\n");
        return LAUNCH_FAILED;
    }
    // Only the plug-in's end: a command the engine cannot take now is
    // dropped rather than waited for; the engine's input stays blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);

    // The session's line before every launch, straight to standard error.
    static const char invoking[] = "invoking engine\n";
    ssize_t ignored = write(2, invoking, sizeof invoking - 1);
    (void)ignored;
    // The engine leads a process group of its own, so a stop reaches its
    // helpers too; this context's pipe ends, like every other descriptor of
    // the library, are close-on-exec.
    pid_t pid = 0;
    const char *setup = nullptr;
    int err = Sys_Spawn(argv, in[0], out[1], &pid, &setup);
    for (int tries = 1; err == ETXTBSY && !setup && tries < PLUG_BUSY_TRIES; tries++) {
        if (tries == 1)
            Con_Printf("The engine %s is open for writing elsewhere: trying again\n", argv[0]);
        poll(nullptr, 0, PLUG_BUSY_WAIT_MS);
        err = Sys_Spawn(argv, in[0], out[1], &pid, &setup);
    }
    close(in[0]);
    close(out[1]);
    bool noexec = err != 0 && !setup && MountedNoExec(argv[0], err);
    if (setup || err == EAGAIN || err == ENOMEM || noexec) {
        close(in[1]);
        close(out[0]);
        ctx->enginepid = -1;
        if (setup)
            Con_Printf("Unable to set up the engine process: %s: %s\n", setup, std::strerror(err));
        else if (noexec)
            Con_Printf("execv failed: %s: %s: its folder is mounted noexec\n", argv[0],
                       std::strerror(err));
        else
            Con_Printf("Unable to create the engine process: %s\n", std::strerror(err));
        return noexec ? LAUNCH_NOEXEC : LAUNCH_FAILED;
    }
    if (err != 0) {
        // The engine cannot be executed: its output has no writer left, so
        // the session ends as it does when an engine closes its output.
        std::fprintf(stderr, "execv failed: %s: %s\n", argv[0], std::strerror(err));
        pid = -1;
    }
    ctx->enginepid = pid;
    ctx->pipefromengine.store(out[0]);
    // A window change or a target write either sees no pipe yet or comes
    // after this first line, which carries the latest window. A target
    // written since the vector was built found no pipe: it follows here.
    ScopedMutex lock(ctx->mutex);
    // From here the window is the engine's: a host that draws in it has
    // finished (it draws holding this lock) and draws no more.
    ctx->engineowns.store(1);
    ctx->activity = PLUG_ACT_ENGINE;
    Plug_SendWindowCommandTo(ctx, in[1]);
    if (ctx->mode != used.mode || std::strcmp(ctx->serveraddress, used.address) != 0)
        Plug_SendTargetCommandTo(ctx, in[1], ctx->serveraddress);
    ctx->pipetoengine.store(in[1]);
    return LAUNCH_RAN;
}

// The command line for engine, and the launch.
LaunchResult LaunchEngine(PlugContext *ctx, const char *engine)
{
    char *argv[PLUG_ARGV_SLOTS] = {};
    PlugTarget used{};
    int argc = Plug_BuildCommandline(ctx, engine, argv, PLUG_ARGV_SLOTS - 1, &used);
    if (argc == 0)
        return LAUNCH_FAILED;
    argv[argc] = nullptr;
    LaunchResult launched = Launch(ctx, argv, used);
    for (int i = 0; i < argc; i++)
        std::free(argv[i]);
    return launched;
}

// Shows why the engine download failed, and logs it.
void ShowFailure(PlugContext *ctx, EngineCause cause)
{
    SetStatus(ctx, EngineCause_Status(cause));
    EngineCause_Log(cause);
}

// The text a waiting session shows for one look at the download, written
// into text; false when there is nothing new to show. shown is the status
// shown last (-1 for none, and for one that is shown again at every look).
bool ProgressText(const EngineDownloadProgress &p, int &shown, char (&text)[PLUG_TEXT_FIELD])
{
    if (p.failed) {
        Q_strncpyz(text, EngineCause_Status(p.cause), sizeof text);
        return true;
    }
    if (p.finished) {
        Q_strncpyz(text, "Download completed!", sizeof text);
        return true;
    }
    if (p.status == DS_DONE) {
        // The install still runs on the worker and may yet fail the
        // download: its end sets the latch the session waits on.
        shown = -1;
        return false;
    }
    if (p.status == shown)
        return false;
    shown = p.status;
    switch (p.status) {
    case DS_WAITING: Q_strncpyz(text, "Download pending.", sizeof text); return true;
    case DS_RESOLVING:
        Q_strncpyz(text, "Download pending. Resolving hostname.", sizeof text);
        return true;
    case DS_REQUESTING:
        // The system's own text, misspelling included, kept as it is on purpose.
        Q_strncpyz(text, "Download pending. Reqeusting file.", sizeof text);
        return true;
    case DS_RECEIVING:
        Q_snprintfz(text, sizeof text, "Download pending. At %u of %u.", p.received, p.total);
        shown = -1; // renewed at every look
        return true;
    default: return false;
    }
}

// What a look at the engine download shows the player.
PlugActivity ActivityOf(const EngineDownloadProgress &p)
{
    if (p.finished)
        return PLUG_ACT_STARTING;
    switch (p.status) {
    case DS_WAITING: return PLUG_ACT_PENDING;
    case DS_RESOLVING:
    case DS_REQUESTING: return PLUG_ACT_CONNECTING;
    case DS_RECEIVING: return PLUG_ACT_DOWNLOADING;
    case DS_DONE: return PLUG_ACT_VERIFYING;
    default: return PLUG_ACT_STARTING;
    }
}

// The engine lookup, and the one place a session begins the engine
// download: when the lookup finds no engine and none on its way, in the
// same hold of globalmutex, so sessions that look at once open one download.
// True with the engine's path in path when there is one to run.
bool FindEngine(char (&path)[PLUG_PATH_SIZE])
{
    path[0] = 0;
    EngineFiles files;
    if (!Plug_GetEngineFiles(&files))
        return false;
    ScopedMutex lock(globalmutex);
    EngineLookup found = Plug_FindEngine(&files, path, sizeof path);
    if (found == ENGINE_ABSENT)
        Update_BeginEngineDownload();
    return found == ENGINE_FOUND;
}

// The engine found by the lookup, launched; LAUNCH_FAILED when there is
// none (a download may then have been begun) or it cannot be launched.
LaunchResult FindAndLaunch(PlugContext *ctx)
{
    char engine[PLUG_PATH_SIZE];
    return FindEngine(engine) ? LaunchEngine(ctx, engine) : LAUNCH_FAILED;
}

// An engine that its folder does not let run: no engine ran, and the
// download that brought it cannot help.
PlugEnded NoExec(PlugContext *ctx)
{
    ShowFailure(ctx, EC_NO_EXEC);
    return PLUG_ENDED_DOWNLOAD_FAILED;
}

// The waiting phase: shows the engine download's progress every
// PLUG_PROGRESS_MS, and launches the engine the moment the download is over:
// the download's latch wakes the wait, and a finished download is closed by
// the look that sees it, so the next look finds none open and launches.
// Returns PLUG_ENDED_NONE when the engine runs, else how the session ends.
PlugEnded WaitForDownload(PlugContext *ctx)
{
    EngineDownloadProgress first = Update_GetEngineDownloadProgress();
    if (!first.open) {
        // No download was opened: nothing to fetch, an engine this process
        // found untrusted, which is not fetched again, or a web page that
        // came too short a time ago.
        MarkUntrusted(ctx, first.untrusted);
        if (first.cause == EC_NONE) {
            SetStatus(ctx, STATUS_NOTHING_TO_RUN);
            return PLUG_ENDED_NO_ENGINE;
        }
        ShowFailure(ctx, first.cause);
        return PLUG_ENDED_DOWNLOAD_FAILED;
    }
    int shown = -1;
    PlugActivity published = PLUG_ACT_STARTING;
    SysRateMeter meter{};
    for (;;) {
        if (StopRequested(ctx))
            return PLUG_ENDED_STOPPED; // the download goes on for whoever else waits
        // Held across the wait, so a download closed meanwhile cannot take
        // the descriptor with it.
        SysLatch *ended = Update_WatchEngineDownload();
        EngineDownloadProgress p = Update_FollowEngineDownload();
        if (!p.open) {
            Sys_ReleaseLatch(ended);
            if (StopRequested(ctx))
                return PLUG_ENDED_STOPPED;
            switch (FindAndLaunch(ctx)) {
            case LAUNCH_RAN: return PLUG_ENDED_NONE;
            case LAUNCH_NOEXEC: return NoExec(ctx);
            case LAUNCH_FAILED: return PLUG_ENDED_NO_ENGINE;
            }
            return PLUG_ENDED_NO_ENGINE;
        }
        PlugActivity activity = ActivityOf(p);
        bool moved = activity != published || activity == PLUG_ACT_DOWNLOADING;
        if (moved && !p.failed) {
            PlugProgress progress{p.received, p.total, 0, -1};
            if (activity == PLUG_ACT_DOWNLOADING) {
                Sys_RateAdd(&meter, Sys_NowMs(), p.received);
                progress.rate = Sys_RateBytesPerSecond(&meter);
                if (p.total != PLUG_SIZE_UNKNOWN && p.total >= p.received)
                    progress.secondsleft = Sys_SecondsLeft(p.total - p.received, progress.rate);
            }
            Publish(ctx, activity, &progress);
            published = activity;
        }
        char text[PLUG_TEXT_FIELD];
        if (ProgressText(p, shown, text)) {
            // Published outside globalmutex: the context lock comes first.
            SetStatus(ctx, text);
            if (p.failed) {
                EngineCause_Log(p.cause);
                MarkUntrusted(ctx, p.untrusted);
                Sys_ReleaseLatch(ended);
                return PLUG_ENDED_DOWNLOAD_FAILED; // the download stays for the next lookup
            }
            CallHook(ctx);
        } else if (moved) {
            CallHook(ctx);
        }
        // A finished download is closed already: the next look launches.
        if (!p.finished)
            WaitForStop(ctx, plug_progressms.load(), ended);
        Sys_ReleaseLatch(ended);
    }
}

// Up to the engine's end: the launch, or the wait for the engine download
// and then the launch, and the engine's run. Returns how the session ends.
PlugEnded RunSession(PlugContext *ctx)
{
    // A stop that came before the launch starts no engine.
    if (StopRequested(ctx))
        return PLUG_ENDED_STOPPED;
    MarkUntrusted(ctx, false);
    Publish(ctx, PLUG_ACT_STARTING);
    CallHook(ctx);
    LaunchResult launched = FindAndLaunch(ctx);
    if (launched == LAUNCH_NOEXEC)
        return NoExec(ctx);
    if (launched == LAUNCH_FAILED) {
        if (StopRequested(ctx))
            return PLUG_ENDED_STOPPED;
        if (PlugEnded waited = WaitForDownload(ctx); waited != PLUG_ENDED_NONE)
            return waited;
    }
    CallHook(ctx);
    // While this engine runs, a newer release may come in for the next start.
    Update_CheckRelease();
    RunEngine(ctx);
    return PLUG_ENDED_ENGINE;
}

// Every ending: its place among the sessions at once, the window back to
// the host, how it ended, the hook (running still set), the server this
// session's engine reported (the next session reads "" until its own engine
// reports one), then activecontext. Running is cleared after it
// (RunKeptStart).
void EndSession(PlugContext *ctx, PlugEnded ended)
{
    sessions.fetch_sub(1);
    {
        ScopedMutex lock(ctx->mutex);
        ctx->engineowns.store(0);
        ctx->activity = PLUG_ACT_NONE;
    }
    ctx->ended.store(ended);
    CallHook(ctx);
    {
        ScopedMutex lock(ctx->mutex);
        std::free(ctx->currentserver);
        ctx->currentserver = nullptr;
    }
    PlugContext *self = ctx;
    activecontext.compare_exchange_strong(self, nullptr);
}

// The ended session's input pipe, closed by the session that runs a kept
// start: every other writer holds the context lock, and a stop's write is
// counted, so no write can reach the descriptor once it is closed (or
// reused).
void RetireInputPipe(PlugContext *ctx)
{
    ScopedMutex lock(ctx->mutex);
    int fd = ctx->pipetoengine.exchange(0);
    while (ctx->commandwriters.load() != 0)
        sched_yield(); // one non-blocking write
    if (fd > 0)
        close(fd);
}

// After an ending: a start kept for it runs now, under the single-instance
// rule of this moment, on this same thread (so the host never waits for the
// end); true then. Otherwise running is cleared, last, so that a start
// waiting on this thread finds it done with every lock.
bool RunKeptStart(PlugContext *ctx)
{
    {
        ScopedMutex lock(globalmutex);
        bool kept = ctx->startkept.exchange(0) != 0;
        PlugContext *none = nullptr;
        bool allowed = kept && TakePlace(true);
        if (allowed && !ctx->multipleinstances &&
            !activecontext.compare_exchange_strong(none, ctx)) {
            sessions.fetch_sub(1);
            allowed = false;
            Con_Printf("A start asked during the end of a session was refused: another "
                       "engine runs as the single shared one\n");
        }
        if (!allowed) {
            ctx->running.store(0);
            return false;
        }
        ClearStop(ctx);
        ctx->ended.store(PLUG_ENDED_NONE);
    }
    RetireInputPipe(ctx);
    return true;
}

// A start asked while the session is ending is kept for its end. The caller
// holds globalmutex.
bool KeepStart(PlugContext *ctx)
{
    if (!Plug_SessionEnding(ctx))
        return false;
    ctx->startkept.store(1);
    return true;
}

// What a start does after its look under globalmutex.
enum StartStep {
    START_RUNS,         // a session of this context runs already: 1
    START_JOIN_FIRST,   // an ended session's thread is to be joined first
    START_FULL,         // PLUG_MAX_ENGINES sessions run: 0, logged
    START_NO_RESOURCES, // no stop event: 0, logged
    START_NO_THREAD,    // no session thread: 0, logged
    START_STARTED,      // the session thread runs: 1
};

// The start under globalmutex. joined: the thread of an ended session was
// joined since the last look. Unless it returns START_STARTED, running,
// activecontext and ended stay as they were.
StartStep StartLocked(PlugContext *ctx, bool joined)
{
    if (ctx->running)
        return START_RUNS;
    // The old thread may be waiting for globalmutex itself: it is joined
    // without the lock.
    if (ctx->sessionthread)
        return joined ? START_RUNS : START_JOIN_FIRST;
    if (!TakePlace(false))
        return START_FULL;
    // No session of this context runs. Its input pipe is closed here, on the
    // thread that writes commands, so no command can go to a closed (or
    // reused) descriptor.
    int oldpipe = ctx->pipetoengine.exchange(0);
    if (oldpipe > 0)
        close(oldpipe);

    if (!ctx->stopevent)
        ctx->stopevent = Sys_KeepFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (ctx->stopevent < 0) {
        ctx->stopevent = 0;
        sessions.fetch_sub(1);
        return START_NO_RESOURCES;
    }
    ClearStop(ctx);

    int32_t ended = ctx->ended.exchange(PLUG_ENDED_NONE);
    ctx->running.store(1);
    if (!ctx->multipleinstances)
        activecontext.store(ctx);
    ctx->sessionthread =
        Sys_CreateThread("pluginctx", Plug_PluginThread, ctx, 0, PLUG_SESSION_STACK);
    if (!ctx->sessionthread) {
        PlugContext *self = ctx;
        activecontext.compare_exchange_strong(self, nullptr);
        ctx->running.store(0);
        ctx->ended.store(ended);
        sessions.fetch_sub(1);
        return START_NO_THREAD;
    }
    return START_STARTED;
}

} // namespace

void Plug_EngineBytes(PlugContext *ctx, PlugEngineLine *line, const char *bytes,
                      size_t n) noexcept
{
    for (size_t i = 0; i < n; i++) {
        char c = bytes[i];
        line->text[line->held++] = c;
        if (c == '\n') {
            HandleLine(ctx, std::string_view(line->text, static_cast<size_t>(line->held - 1)));
            line->held = 0;
        } else if (line->held == PLUG_LINE_SIZE) {
            Con_Printf("ERROR: Pipe full!\n");
            line->held = 0;
        }
    }
}

bool Plug_SessionEnding(const PlugContext *ctx) noexcept
{
    return ctx->running.load() && ctx->sessionthread &&
           (ctx->stoprequested.load() || ctx->ended.load() != PLUG_ENDED_NONE);
}

bool Plug_SessionStopping(const PlugContext *ctx) noexcept
{
    return ctx->running.load() && ctx->stoprequested.load();
}

int Plug_CreatePluginProcess(PlugContext *ctx, const char *engine) noexcept
{
    return LaunchEngine(ctx, engine) == LAUNCH_RAN ? 1 : 0;
}

int Plug_PluginThread(void *arg) noexcept
{
    auto *ctx = static_cast<PlugContext *>(arg);
    do
        EndSession(ctx, RunSession(ctx));
    while (RunKeptStart(ctx));
    return 0;
}

int Plug_StartContext(PlugContext *ctx) noexcept
{
    if (!ctx)
        return 0;
    {
        ScopedMutex lock(globalmutex);
        if (KeepStart(ctx))
            return 1;
    }
    if (activecontext.load() && !ctx->multipleinstances)
        return 0;

    StartStep step;
    {
        ScopedMutex lock(globalmutex);
        step = StartLocked(ctx, false);
    }
    if (step == START_JOIN_FIRST) {
        Plug_StopContext(ctx, 1);
        ScopedMutex lock(globalmutex);
        step = StartLocked(ctx, true);
    }
    switch (step) {
    case START_FULL: return 0;
    case START_NO_RESOURCES: Con_Printf("Unable to start a session: out of resources\n"); return 0;
    case START_NO_THREAD: Con_Printf("Unable to create the session thread\n"); return 0;
    default: return 1;
    }
}
