// The engine session: the start rule, the session thread, the engine process
// with its two pipes, the waiting phase over the engine download, the
// reading loop and the end of the engine.
#include "sys_plugvyr.h"

#include "cmdline.h"
#include "engineloc.h"
#include "log.h"
#include "sys_clock.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr const char *STATUS_NOTHING_TO_RUN =
    "Unable to determine engine to run. Plugin is not correctly installed.";
constexpr const char *STATUS_DOWNLOAD_FAILED =
    "Engine download failed. Try later, or fix internet connection.";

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

// Sleeps up to ms, or less when a stop arrives; true when one has. The event
// is left signalled, so every later wait of this session returns at once.
bool WaitForStop(PlugContext *ctx, int ms)
{
    pollfd event{ctx->stopevent.load(), POLLIN, 0};
    int64_t until = Sys_NowMs() + ms;
    while (!StopRequested(ctx)) {
        int left = Sys_MsUntil(until);
        if (left == 0)
            return false;
        poll(&event, 1, left);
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

// The engine's process group gets the signal: the engine runs in a group of
// its own, led by it. The leader is not reaped before the signals are done,
// so the group's id cannot have been reused.
void SignalEngine(pid_t pid, int sig)
{
    if (pid > 0)
        kill(-pid, sig);
}

int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return fd >= 0 ? Sys_KeepFd(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

// Whether the engine has ended, without reaping it. A host that reaps every
// child itself leaves nothing to wait for: that counts as ended too.
bool EngineEnded(pid_t pid)
{
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

// Waits until the engine has ended or the time has come; true when it ended.
bool WaitEngineEnd(pid_t pid, int pidfd, int64_t until)
{
    for (;;) {
        if (EngineEnded(pid))
            return true;
        int left = Sys_MsUntil(until);
        if (left == 0)
            return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, left);
        } else {
            poll(nullptr, 0, std::min(left, 5));
        }
    }
}

// How far the session has gone against an engine that does not end: each
// step is due at deadline (-1: none yet).
enum EndStep { END_ASKED, END_TERMINATED, END_KILLED };
struct EngineEnd {
    EndStep step = END_ASKED;
    int64_t deadline = -1;
};

// Takes the next step once its time has come: SIGTERM a second after the
// stop, SIGKILL 250 ms later. Returns false once even that is behind.
bool Escalate(pid_t pid, EngineEnd &end, int killgrace)
{
    if (end.deadline < 0 || Sys_NowMs() < end.deadline)
        return true;
    switch (end.step) {
    case END_ASKED:
        SignalEngine(pid, SIGTERM);
        end.step = END_TERMINATED;
        end.deadline = Sys_NowMs() + PLUG_TERM_GRACE_MS;
        return true;
    case END_TERMINATED:
        SignalEngine(pid, SIGKILL);
        end.step = END_KILLED;
        end.deadline = Sys_NowMs() + killgrace;
        return true;
    case END_KILLED:
        return false;
    }
    return false;
}

// The reading loop: one byte per read, waiting on the engine's output and on
// the stop together. Ends at the output's end, at a read error, or when a
// stop has run its course without the output ending (a descendant in another
// process group can hold it open).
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
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            perror("hello moo\n");
            SetStatus(ctx, "pipe error");
            return;
        }
        if (n <= 0 || !fds[0].revents)
            continue;

        char c;
        ssize_t r = read(fd, &c, 1);
        if (r == 0) {
            Con_Printf("eof on pipe\n");
            SetStatus(ctx, "");
            return;
        }
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            perror("hello moo\n");
            SetStatus(ctx, "pipe error");
            return;
        }
        Plug_EngineBytes(ctx, &line, &c, 1);
    }
}

// After the output: the engine gets what is left of its second (a second
// from the end of its output when no stop came), then SIGTERM and SIGKILL,
// and is reaped. No wait without bound: an engine that outlives even SIGKILL
// by two seconds is left (logged).
void ReapEngine(pid_t pid, int pidfd, EngineEnd end)
{
    if (pid <= 0)
        return;
    constexpr int PLUG_REAP_AFTER_KILL_MS = 2000;
    if (end.step == END_KILLED)
        end.deadline = Sys_NowMs() + PLUG_REAP_AFTER_KILL_MS;
    else if (end.deadline < 0)
        end.deadline = Sys_NowMs() + PLUG_QUIT_GRACE_MS;
    while (!WaitEngineEnd(pid, pidfd, end.deadline)) {
        if (end.step == END_KILLED) {
            Con_Printf("Engine %d did not end after SIGKILL; left unreaped\n",
                       static_cast<int>(pid));
            return;
        }
        Escalate(pid, end, PLUG_REAP_AFTER_KILL_MS);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void RunEngine(PlugContext *ctx)
{
    pid_t pid = ctx->enginepid;
    int pidfd = pid > 0 ? OpenPidfd(pid) : -1;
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

// Launches argv with in and out as its standard input and output. Returns
// the spawn's error (0 on success).
int Spawn(char **argv, int in, int out, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return ENOMEM;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    // The duplicates on 0 and 1 lose close-on-exec; every other descriptor
    // of the host, this context's pipe ends included, has it.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // A group of its own, so a stop can reach the engine's helpers too; no
    // dispositions or mask of the host's thread carried over.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    static const char invoking[] = "invoking engine\n";
    ssize_t ignored = write(2, invoking, sizeof invoking - 1);
    (void)ignored;
    int err = posix_spawn(pid, argv[0], &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

int Launch(PlugContext *ctx, char **argv)
{
    int out[2], in[2];
    if (Sys_Pipe(out) != 0) {
        Con_Printf("Unable to create the engine's pipes\n");
        return 0;
    }
    if (Sys_Pipe(in) != 0) {
        close(out[0]);
        close(out[1]);
        Con_Printf("Unable to create the engine's pipes\n");
        return 0;
    }
    // Only the plug-in's end: a command the engine cannot take now is
    // dropped rather than waited for; the engine's input stays blocking.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);

    pid_t pid = 0;
    int err = Spawn(argv, in[0], out[1], &pid);
    close(in[0]);
    close(out[1]);
    if (err == EAGAIN || err == ENOMEM) {
        close(in[1]);
        close(out[0]);
        ctx->enginepid = -1;
        Con_Printf("Unable to create the engine process: %s\n", std::strerror(err));
        return 0;
    }
    if (err != 0) {
        // The engine cannot be executed: its output has no writer left, so
        // the session ends as it does when an engine closes its output.
        std::fprintf(stderr, "execv failed: %s\n", argv[0]);
        pid = -1;
    }
    ctx->enginepid = pid;
    ctx->pipefromengine.store(out[0]);
    // A window change or a stream or map write either sees no pipe yet or
    // comes after this first line, which carries the latest window.
    ScopedMutex lock(ctx->mutex);
    Plug_SendWindowCommandTo(ctx, in[1]);
    ctx->pipetoengine.store(in[1]);
    return 1;
}

// The waiting phase: shows the engine download's progress once a second and
// tries again once the download has been closed. True when the engine runs.
bool WaitForDownload(PlugContext *ctx)
{
    {
        ScopedMutex lock(globalmutex);
        if (!enginedownloadactive) {
            SetStatus(ctx, STATUS_NOTHING_TO_RUN);
            return false;
        }
    }
    int shown = -1; // the last status shown; -1 for none
    for (;;) {
        if (StopRequested(ctx))
            return false; // the download goes on for whoever else waits
        char text[PLUG_TEXT_FIELD];
        bool show = false, failed = false, closed = false;
        {
            ScopedMutex lock(globalmutex);
            DlRecord *dl = enginedownloadactive;
            if (!dl) {
                closed = true;
            } else if (int status = dl->status.load(); status != shown) {
                shown = status;
                show = true;
                switch (status) {
                case DS_WAITING: Q_strncpyz(text, "Download pending.", sizeof text); break;
                case DS_FAILED:
                    Q_strncpyz(text, STATUS_DOWNLOAD_FAILED, sizeof text);
                    failed = true; // the record stays for the next lookup
                    break;
                case DS_RESOLVING:
                    Q_strncpyz(text, "Download pending. Resolving hostname.", sizeof text);
                    break;
                case DS_REQUESTING:
                    Q_strncpyz(text, "Download pending. Reqeusting file.", sizeof text);
                    break;
                case DS_RECEIVING:
                    Q_snprintfz(text, sizeof text, "Download pending. At %u of %u.",
                                dl->received.load(), dl->totalsize.load());
                    shown = -1; // renewed on every poll
                    break;
                case DS_DONE:
                    // The transfer has ended, but the install may still run
                    // on the worker and may yet fail the download. Joining it
                    // here would hold globalmutex (and the host's starts) and
                    // this session's stop for the whole install: look again
                    // at the next poll instead.
                    if (!DL_WorkerEnded(dl)) {
                        shown = -1;
                        show = false;
                        break;
                    }
                    DL_WaitForWorker(dl);
                    if (dl->status.load() == DS_FAILED) {
                        Q_strncpyz(text, STATUS_DOWNLOAD_FAILED, sizeof text);
                        failed = true; // the record stays for the next lookup
                        break;
                    }
                    Q_strncpyz(text, "Download completed!", sizeof text);
                    DL_Close(dl);
                    enginedownloadactive = nullptr;
                    break;
                default: show = false; break;
                }
            }
        }
        if (closed)
            return !StopRequested(ctx) && Plug_CreatePluginProcess(ctx);
        if (show) {
            // Published outside globalmutex: the context lock comes first.
            SetStatus(ctx, text);
            if (failed)
                return false;
            CallHook(ctx);
        }
        WaitForStop(ctx, 1000);
    }
}

// Every ending: the hook (running still set), then activecontext, then
// running, last, so that a start waiting on this thread finds it done with
// every lock.
void EndSession(PlugContext *ctx)
{
    CallHook(ctx);
    PlugContext *self = ctx;
    activecontext.compare_exchange_strong(self, nullptr);
    ctx->running.store(0);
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

int Plug_CreatePluginProcess(PlugContext *ctx) noexcept
{
    char *argv[PLUG_ARGV_SLOTS] = {};
    int argc = Plug_GenCommandline(ctx, argv, PLUG_ARGV_SLOTS - 1);
    if (argc == 0)
        return 0;
    argv[argc] = nullptr;
    int launched = Launch(ctx, argv);
    for (int i = 0; i < argc; i++)
        std::free(argv[i]);
    return launched;
}

int Plug_PluginThread(void *arg) noexcept
{
    auto *ctx = static_cast<PlugContext *>(arg);
    // A stop that came before the launch starts no engine.
    bool launched = !StopRequested(ctx) && Plug_CreatePluginProcess(ctx);
    if (!launched && !StopRequested(ctx))
        launched = WaitForDownload(ctx);
    if (launched) {
        CallHook(ctx);
        RunEngine(ctx);
    }
    EndSession(ctx);
    return 0;
}

int Plug_StartContext(PlugContext *ctx) noexcept
{
    if (!ctx)
        return 0;
    if (activecontext.load() && !ctx->multipleinstances)
        return 0;

    Sys_LockMutex(globalmutex);
    if (ctx->running) {
        Sys_UnlockMutex(globalmutex);
        return 1;
    }
    if (ctx->sessionthread) {
        // The old thread may be waiting for globalmutex itself.
        Sys_UnlockMutex(globalmutex);
        Plug_StopContext(ctx, 1);
        Sys_LockMutex(globalmutex);
        if (ctx->running || ctx->sessionthread) {
            Sys_UnlockMutex(globalmutex);
            return 1;
        }
    }
    // No session of this context runs. Its input pipe is closed here, on the
    // thread that writes commands, so no command can go to a closed (or
    // reused) descriptor.
    int oldpipe = ctx->pipetoengine.exchange(0);
    if (oldpipe > 0)
        close(oldpipe);

    if (!ctx->mutex)
        ctx->mutex = Sys_CreateMutex();
    if (!ctx->stopevent)
        ctx->stopevent = Sys_KeepFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ctx->mutex || ctx->stopevent < 0) {
        ctx->stopevent = 0;
        Sys_UnlockMutex(globalmutex);
        Con_Printf("Unable to start a session: out of resources\n");
        return 0;
    }
    ctx->stoprequested.store(0);
    uint64_t pending;
    ssize_t ignored = read(ctx->stopevent, &pending, sizeof pending);
    (void)ignored;

    ctx->running.store(1);
    if (!ctx->multipleinstances)
        activecontext.store(ctx);
    ctx->sessionthread =
        Sys_CreateThread("pluginctx", Plug_PluginThread, ctx, 0, PLUG_SESSION_STACK);
    if (!ctx->sessionthread) {
        PlugContext *self = ctx;
        activecontext.compare_exchange_strong(self, nullptr);
        ctx->running.store(0);
        Sys_UnlockMutex(globalmutex);
        Con_Printf("Unable to create the session thread\n");
        return 0;
    }
    Sys_UnlockMutex(globalmutex);
    return 1;
}
