// Child processes over posix_spawn, process groups, pidfds and waitid.
#include "sys_process.h"

#include "sys_clock.h"
#include "sys_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts children in process groups of their own and follows them to their end. A caller spawns,
// waits by deadline, signals the group if needed and reaps last. The end checks leave the child
// unreaped, so its id stays valid for signals until then. No state is kept here: the pid links the
// calls.
extern char **environ;

int Sys_Spawn(char **argv, int in, int out, pid_t *pid) noexcept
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
    // has it.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // A group of its own, so a signal can reach the child's helpers too; no
    // dispositions or mask of the calling thread carried over.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    // argv[0] is taken as a path; PATH is not searched.
    int err = posix_spawn(pid, argv[0], &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return err;
}

void Sys_SignalGroup(pid_t pid, int sig) noexcept
{
    // Negating a pid of 0 would signal the caller's own group.
    if (pid > 0)
        kill(-pid, sig);
}

int Sys_OpenPidfd(pid_t pid) noexcept
{
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return fd >= 0 ? Sys_KeepFd(fd) : -1;
#else
    (void)pid;
    return -1;
#endif
}

bool Sys_ProcessEnded(pid_t pid) noexcept
{
    siginfo_t info;
    // While the child still runs, waitid succeeds with WNOHANG and reports no pid, so the
    // comparison below gives false.
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid == pid;
}

bool Sys_WaitProcessEnd(pid_t pid, int pidfd, int64_t until) noexcept
{
    for (;;) {
        // Checked before the deadline, so an ended child is reported even when until has passed.
        if (Sys_ProcessEnded(pid))
            return true;
        int left = Sys_MsUntil(until);
        if (left == 0)
            return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // The result is not needed: wake-up, timeout and signal all lead back to the check
            // above.
            poll(&p, 1, left);
        } else {
            // With 3 ms left this sleeps 3, with 200 it sleeps 5.
            poll(nullptr, 0, std::min(left, 5));
        }
    }
}

void Sys_ReapProcess(pid_t pid) noexcept
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
