// Threads and locks: thin layers over POSIX threads.
//
// A thread handle names one joinable thread; exactly one Sys_WaitOnThread
// consumes it. Mutexes are plain, not recursive: a thread that locks one it
// already holds blocks for ever. Both handles are opaque records of this
// module, one pointer wide wherever a record keeps them.
#ifndef SYS_LINUX_THREADS_H
#define SYS_LINUX_THREADS_H

struct SysThread;
struct SysMutex;

// The smallest stack a created thread gets; a request at or below this size
// gets exactly this many bytes.
constexpr int SYS_THREAD_MIN_STACK = 32768;

// Starts a joinable thread running func(arg) and returns its handle, or null
// when it cannot be created (nothing stays allocated then). The name and the
// priority have no effect. The stack is stacksize bytes when that is above
// 32767, else 32768 bytes.
SysThread *Sys_CreateThread(const char *name, int (*func)(void *), void *arg, int priority,
                            int stacksize) noexcept;

// Waits for the thread to end and releases its handle. A failed join is
// reported on standard output; the handle is released all the same.
void Sys_WaitOnThread(SysThread *thread) noexcept;

// A new unlocked mutex, or null.
SysMutex *Sys_CreateMutex() noexcept;
// Take and release: 1 on success, 0 on failure (nothing else changes then).
int Sys_LockMutex(SysMutex *mutex) noexcept;
int Sys_UnlockMutex(SysMutex *mutex) noexcept;
// Destroys and releases a mutex that nobody holds; never null.
void Sys_DestroyMutex(SysMutex *mutex) noexcept;

// Holds a mutex for a scope; a null mutex is held as nothing.
struct ScopedMutex {
    explicit ScopedMutex(SysMutex *m) noexcept : m_(m)
    {
        if (m_)
            Sys_LockMutex(m_);
    }
    ~ScopedMutex()
    {
        if (m_)
            Sys_UnlockMutex(m_);
    }
    ScopedMutex(const ScopedMutex &) = delete;
    ScopedMutex &operator=(const ScopedMutex &) = delete;
    SysMutex *const m_;
};

#endif
