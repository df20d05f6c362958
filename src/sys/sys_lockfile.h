// Advisory locks on files, for work that one user's processes do one at a
// time (the engine download): flock on a file of its own, which the holder
// removes as it lets go, so no lock file is left behind.
//
// The kernel drops a lock when the process holding it ends, however it ends,
// so a holder that dies frees the lock for the next one; the file it leaves
// is taken over as it is.
#ifndef SYS_LOCKFILE_H
#define SYS_LOCKFILE_H

// Sys_TryLockFile's answer when another descriptor holds the lock.
constexpr int SYS_LOCK_BUSY = -2;

// Times the lock is taken again because its holder removed the file between
// our open and our lock; past that, the lock counts as busy.
constexpr int SYS_LOCK_REOPENS = 8;

// Takes the exclusive lock on the file at path without waiting, creating the
// file (mode 0600) when there is none. Returns the descriptor that holds it
// (close-on-exec, above 2), always on the file that has the name path at
// that moment; SYS_LOCK_BUSY when another descriptor holds it (nothing stays
// open then); or -1 with errno set when the file cannot be created, opened
// or locked. Any thread; never waits.
int Sys_TryLockFile(const char *path) noexcept;

// Removes the file at path, then releases the lock by closing fd (a
// descriptor Sys_TryLockFile returned for that path). Removing it first
// means a process that opens the name afterwards gets a new file, never the
// one being let go. A negative fd does nothing. Any thread.
void Sys_UnlockFile(const char *path, int fd) noexcept;

#endif
