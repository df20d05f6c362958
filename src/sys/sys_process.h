// Child processes: starting one in a process group of its own, signalling
// that group, and waiting for its end with a deadline. Policy (how long a
// child gets, which signal comes when) is the caller's.
#ifndef SYS_PROCESS_H
#define SYS_PROCESS_H

#include <atomic>
#include <cstdint>
#include <sys/types.h>

// Starts argv[0] with the arguments argv (ended by a null) and the process's
// environment, with in as its standard input and out as its standard output
// (standard error is shared). Every other descriptor of the process must be
// close-on-exec, as the library's own are. The child leads a new process
// group, starts with every signal at its default action and none blocked,
// whatever the calling thread has. Stores the child's id in *pid and returns
// 0, or returns the error with *pid unwritten and nothing left behind:
// EAGAIN or ENOMEM when no process could be made (ENOMEM too when the
// spawn's set-up could not be allocated), the error of the set-up call that
// failed, named in *setup, when one did (no process was made then either),
// another one when argv[0] could not be executed (no child is left then).
// *setup, when setup is not null, is null unless a set-up call failed; a
// caller that passes null cannot tell that case from the last. Any thread.
int Sys_Spawn(char **argv, int in, int out, pid_t *pid, const char **setup = nullptr) noexcept;

// The set-up call of every spawn that reports sys_spawnfailerr in place of
// being made (1 for the first, in the order Sys_Spawn makes them; 0 for
// none): 0 unless a test hook has set them. Nothing in the library itself
// writes them.
extern std::atomic<int> sys_spawnfailcall;
extern std::atomic<int> sys_spawnfailerr;

// Test hook (src/sys/testhooks/, linked only into the test builds): from now
// on the call'th set-up call of each spawn reports err (nonzero) without
// being made, so a test sees a launch fail before any process exists; a call
// of 0 restores the real calls.
void Sys_FailSpawnSetupForTests(int call, int err) noexcept;

// Sends sig to the process group led by pid; nothing for a pid of 0 or less.
// Until the leader is reaped its id, and so the group's, cannot be reused.
void Sys_SignalGroup(pid_t pid, int sig) noexcept;

// A close-on-exec descriptor above 2 that becomes readable when the process
// ends, or -1 when the system has none to give; the caller closes it.
int Sys_OpenPidfd(pid_t pid) noexcept;

// Whether the child has ended, without reaping it. A child that cannot be
// waited for (a host that reaps every child itself may have taken it) counts
// as ended.
bool Sys_ProcessEnded(pid_t pid) noexcept;

// Waits until the child has ended, without reaping it, or until the
// monotonic time until (Sys_NowMs); true when it ended. pidfd is the child's
// from Sys_OpenPidfd, or -1 to look every 5 ms instead.
bool Sys_WaitProcessEnd(pid_t pid, int pidfd, int64_t until) noexcept;

// Reaps the child, waiting for it to end; a child already taken by someone
// else is passed over.
void Sys_ReapProcess(pid_t pid) noexcept;

#endif
