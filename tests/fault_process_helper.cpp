// A process of the user for the tests that need several, or one that dies:
//   vyr_fault_helper session [UID]       one session, as a host runs it
//   vyr_fault_helper lookups             promotion race participant
//   vyr_fault_helper exit PHASE STATUS DELAY_US
// It is the library's own code (the static library), in a process of its
// own; HOME, the engine's source and the test engine's settings come from
// the environment. VYR_HELPER_PROMOTE holds up a lookup's promotion: "pause"
// waits 50 ms before the engine's rename onto its place (so a second
// process looking at once sees the same pending engine), "exit" ends the
// process right after that rename, before anything else is moved.
//
// session: with UID, becomes that user first (from root). Starts a context
//   and waits until its session has ended, or its engine has shown the
//   status "up" (then releases it); prints "ended N status TEXT".
// lookups: for every byte read on standard input, one engine lookup, then
//   runs what it reported; prints "1 CODE" (CODE the engine's exit status)
//   or "0 -1" when it reported nothing.
// exit: opens the engine download and calls exit(STATUS) from the main
//   thread, DELAY_US microseconds after PHASE: "download" (body bytes have
//   come) or "install" (the transfer is over and its install runs). Prints
//   "late" when the install was over before the exit, else "in time". Exits
//   90 when the phase never came.
#include "engineloc.h"
#include "engineupdate.h"
#include "plugcontext.h"
#include "sys_linux_threads.h"
#include "sys_plugvyr.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// The library's renames, as the C library makes them, but for the engine's
// promotion as VYR_HELPER_PROMOTE asks.
extern "C" int rename(const char *from, const char *to) noexcept
{
    const char *promote = std::getenv("VYR_HELPER_PROMOTE");
    const size_t n = std::strlen(to);
    const bool engine = n >= 10 && std::strcmp(to + n - 10, "/curtestgl") == 0;
    if (engine && promote && std::strcmp(promote, "pause") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int r = renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (engine && r == 0 && promote && std::strcmp(promote, "exit") == 0)
        _exit(0);
    return r;
}

namespace {

using Clock = std::chrono::steady_clock;

void Hook(void *) {}

// Polls pred every 100 microseconds until it holds or seconds have passed.
template <typename Pred> bool WaitFor(Pred pred, double seconds)
{
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

int Session(const char *uid)
{
    if (uid) {
        const gid_t gid = static_cast<gid_t>(std::atoi(uid));
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
            setuid(static_cast<uid_t>(std::atoi(uid))) != 0) {
            std::perror("cannot become the user");
            return 3;
        }
    }
    Plug_GetFuncs(1);
    PlugHostHooks hooks = {nullptr, Hook};
    int hostdata = 0;
    PlugContext *ctx = Plug_CreateContext(&hostdata, &hooks);
    if (!ctx || !Plug_StartContext(ctx))
        return 4;
    char status[PLUG_TEXT_FIELD] = "";
    WaitFor([&] {
        // Running first: the session sets its last status before it clears
        // running, so a status read after a 0 is the final one.
        bool over = ctx->running.load() == 0;
        Plug_CopyStatus(ctx, status, sizeof status);
        return over || std::strcmp(status, "up") == 0;
    }, 30);
    std::printf("ended %d status %s\n", ctx->ended.load(), status);
    std::fflush(stdout);
    Plug_DestroyContext(ctx);
    return 0;
}

int Run(const char *path)
{
    char *argv[] = {const_cast<char *>(path), nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid)
        return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Lookups()
{
    Plug_GetFuncs(1);
    char go;
    while (read(0, &go, 1) == 1) {
        char path[PLUG_PATH_SIZE] = "";
        int found = Plug_GetDownloadedName(path, sizeof path);
        std::printf("%d %d\n", found, found ? Run(path) : -1);
        std::fflush(stdout);
    }
    return 0;
}

int ExitDuring(const char *phase, int status, int delayus)
{
    Plug_GetFuncs(1);
    {
        ScopedMutex lock(globalmutex);
        Update_BeginEngineDownload();
    }
    const bool install = std::strcmp(phase, "install") == 0;
    bool came = WaitFor([&] {
        EngineDownloadProgress p = Update_GetEngineDownloadProgress();
        if (install)
            return p.status == DS_DONE || p.failed;
        return p.status == DS_RECEIVING && p.received > 0;
    }, 30);
    if (!came)
        return 90;
    std::this_thread::sleep_for(std::chrono::microseconds(delayus));
    std::printf("%s\n", Update_GetEngineDownloadProgress().finished ? "late" : "in time");
    std::fflush(stdout);
    // Exits with the worker still in the middle of its work, as a host may.
    std::exit(status);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "session") == 0)
        return Session(argc > 2 ? argv[2] : nullptr);
    if (argc == 2 && std::strcmp(argv[1], "lookups") == 0)
        return Lookups();
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "exit") == 0)
        return ExitDuring(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    return 2;
}
