// The plug-in context: creation, release, the context lock, the window, and
// the command channel into the engine.
#include "plugcontext.h"

#include "log.h"
#include "sys_fd.h"
#include "sys_linux_threads.h"
#include "sys_list.h"
#include "text.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

PlugContext *contextlist;
std::atomic<PlugContext *> activecontext;
SysMutex *globalmutex;

void Plug_CreateGlobalLock() noexcept
{
    if (!globalmutex)
        globalmutex = Sys_CreateMutex();
}

namespace {

// Writes one whole command line. The engine's end of the pipe may be gone, and
// the process's signal dispositions belong to the host: SIGPIPE is blocked on
// this thread around the write, and one the write raised is consumed before
// the mask is restored.
void WriteCommand(int fd, const char *text, size_t len)
{
    sigset_t pipeset, oldmask, pending;
    sigemptyset(&pipeset);
    sigaddset(&pipeset, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeset, &oldmask);
    sigpending(&pending);
    bool waspending = sigismember(&pending, SIGPIPE);

    ssize_t n = write(fd, text, len);
    int err = errno;
    if (n < 0 && err == EPIPE && !waspending) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeset, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldmask, nullptr);

    if (n < 0 && Sys_WouldBlock(err)) {
        char word[32];
        COM_TrimString(text, word, sizeof word);
        Con_Printf("Engine is not reading its input: dropped \"%s\" command\n", word);
    }
}

// Formats one command and writes it to fd as one whole line; a command that
// does not fit is dropped, since a cut line would lose its newline and merge
// with the next command. Only the first word is logged: the rest may carry a
// password.
void SendCommand(int fd, const char *format, va_list args)
{
    char text[1024];
    int len = std::vsnprintf(text, sizeof text, format, args);
    if (fd == 0 || len < 0)
        return;
    if (len > PLUG_MAX_COMMAND) {
        char word[32];
        COM_TrimString(text, word, sizeof word);
        Con_Printf("Dropped a console command of %i characters starting \"%s\": too long\n",
                   len, word);
        return;
    }
    WriteCommand(fd, text, static_cast<size_t>(len));
}

void SendCommandTo(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SendCommandTo(int fd, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    SendCommand(fd, format, args);
    va_end(args);
}

} // namespace

PlugContext *Plug_CreateContext(void *hostdata, const PlugHostHooks *hooks) noexcept
{
    if (!hostdata || !hooks)
        return nullptr;
    auto *ctx = new (std::nothrow) PlugContext{};
    if (!ctx)
        return nullptr;
    ctx->mutex = Sys_CreateMutex();
    if (!ctx->mutex) {
        delete ctx;
        return nullptr;
    }
    ctx->begindownload = hooks->begindownload;
    ctx->statuschanged = hooks->statuschanged;
    ctx->hostdata = hostdata;
    ctx->gamename = Q_CopyText("q1");
    ctx->mode = PM_NONE;
    ctx->boxbgcolor = PLUG_COLOR_DEFAULT;
    ctx->boxfgcolor = PLUG_COLOR_DEFAULT;
    ctx->next = contextlist;
    contextlist = ctx;
    return ctx;
}

void Plug_DestroyContext(PlugContext *ctx) noexcept
{
    // Null is no context, and must not reach the stop below, which reads a
    // null context as the single shared one.
    if (!ctx)
        return;
    Sys_ListUnlink(&contextlist, ctx, &PlugContext::next);
    Plug_StopContext(ctx, 1);
    // The session is over and joined: nothing else writes to its input pipe
    // now, so this thread, the one that writes commands, closes it.
    int towrite = ctx->pipetoengine.exchange(0);
    if (towrite > 0)
        close(towrite);
    int event = ctx->stopevent.exchange(0);
    if (event > 0)
        close(event);
    Sys_DestroyMutex(ctx->mutex);
    std::free(ctx->gamename);
    std::free(ctx->datadownload);
    std::free(ctx->currentserver);
    delete ctx;
}

void Plug_LockPlugin(PlugContext *ctx, int lock) noexcept
{
    if (!ctx)
        return;
    if (lock)
        Sys_LockMutex(ctx->mutex);
    else
        Sys_UnlockMutex(ctx->mutex);
}

void Plug_StopContext(PlugContext *ctx, int wait) noexcept
{
    if (!ctx)
        ctx = activecontext.load();
    if (!ctx)
        return;
    ctx->commandwriters.fetch_add(1);
    Plug_ExecuteCommand(ctx, "quit force\n");
    ctx->commandwriters.fetch_sub(1);
    {
        // A start kept for the session's end goes with the stop; the session
        // makes its choice under the same lock.
        ScopedMutex lock(globalmutex);
        ctx->startkept.store(0);
        // The session may be waiting for a download, with no pipe yet, or its
        // engine may not obey: the request reaches it either way.
        ctx->stoprequested.store(1);
    }
    int event = ctx->stopevent.load();
    if (event > 0) {
        const uint64_t one = 1;
        ssize_t ignored = write(event, &one, sizeof one);
        (void)ignored;
    }
    if (wait && ctx->sessionthread) {
        SysThread *thread = ctx->sessionthread;
        ctx->sessionthread = nullptr;
        Sys_WaitOnThread(thread);
    }
}

void Plug_SendWindowCommand(PlugContext *ctx) noexcept
{
    Plug_SendWindowCommandTo(ctx, ctx->pipetoengine.load());
}

void Plug_SendWindowCommandTo(PlugContext *ctx, int fd) noexcept
{
    SendCommandTo(fd, "vid_recenter %i %i %i %i 0x%" PRIxPTR "\n", ctx->windowleft,
                  ctx->windowtop, ctx->windowwidth, ctx->windowheight,
                  reinterpret_cast<uintptr_t>(ctx->window));
}

void Plug_SendTargetCommandTo(PlugContext *ctx, int fd, const char *text) noexcept
{
    switch (ctx->mode) {
    case PM_STREAM: SendCommandTo(fd, "qtvplay \"%s\"\n", text); break;
    case PM_MAP: SendCommandTo(fd, "map \"%s\"\n", text); break;
    case PM_JOIN: SendCommandTo(fd, "connect \"%s\"\n", text); break;
    default: break;
    }
}

int Plug_ChangeWindow(PlugContext *ctx, void *window, int left, int top, int width,
                      int height) noexcept
{
    if (!ctx)
        return 0;
    ScopedMutex lock(ctx->mutex);
    int changed = window != ctx->window;
    if (changed)
        ctx->window = window;
    ctx->windowleft = left;
    ctx->windowtop = top;
    ctx->windowwidth = width;
    ctx->windowheight = height;
    if (ctx->running)
        Plug_SendWindowCommand(ctx);
    return changed;
}

void Plug_ExecuteCommand(PlugContext *ctx, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    SendCommand(ctx->pipetoengine.load(), format, args);
    va_end(args);
}

void Plug_ReadView(const PlugContext *ctx, PlugView *view) noexcept
{
    view->running = ctx->running.load();
    view->ended = ctx->ended.load();
    view->engineowns = ctx->engineowns.load();
    view->activity = ctx->activity;
    view->progress = ctx->progress;
    view->untrusted = ctx->untrusted;
    view->startkept = ctx->startkept.load();
    view->mode = ctx->mode;
    Q_strncpyz(view->status, ctx->statusmessage, sizeof view->status);
    Q_strncpyz(view->game, ctx->gamename ? ctx->gamename : "", sizeof view->game);
    Q_strncpyz(view->target, ctx->serveraddress, sizeof view->target);
    Q_strncpyz(view->boxmessage, ctx->boxmessage, sizeof view->boxmessage);
    view->boxbgcolor = ctx->boxbgcolor;
    view->boxfgcolor = ctx->boxfgcolor;
}

void Plug_CopyStatus(PlugContext *ctx, char *out, int size) noexcept
{
    ScopedMutex lock(ctx->mutex);
    Q_strncpyz(out, ctx->statusmessage, size);
}
