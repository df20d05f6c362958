// Threads and locks over POSIX threads.
#include "sys_linux_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

// The thread handle: the thread identifier, and what the new thread is to run
// (the POSIX start routine has another signature than the system's).
struct SysThread {
    // Stored by pthread_create in the creating thread, possibly after the new thread has started,
    // so ThreadStart does not read it.
    pthread_t id;
    int (*func)(void *);
    void *arg;
};

struct SysMutex {
    pthread_mutex_t m;
};

namespace {

void *ThreadStart(void *p)
{
    auto *cell = static_cast<SysThread *>(p);
    // The result of func is dropped. The cell is not freed here, since the joining thread still
    // needs its id.
    cell->func(cell->arg);
    return nullptr;
}

} // namespace

SysThread *Sys_CreateThread(const char *, int (*func)(void *), void *arg, int,
                            int stacksize) noexcept
{
    auto *cell = static_cast<SysThread *>(std::malloc(sizeof(SysThread)));
    if (!cell)
        return nullptr;
    // Filled in before pthread_create, because the new thread may read both at once.
    cell->func = func;
    cell->arg = arg;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(cell);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // A request below SYS_THREAD_MIN_STACK, zero included, is raised to it; an equal or larger one
    // is kept.
    size_t stack = stacksize > SYS_THREAD_MIN_STACK - 1 ? static_cast<size_t>(stacksize)
                                                        : SYS_THREAD_MIN_STACK;
    pthread_attr_setstacksize(&attr, stack);
    int err = pthread_create(&cell->id, &attr, ThreadStart, cell);
    // The attributes matter only during creation, so they are released before the result is
    // tested, on success and failure alike.
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(cell);
        return nullptr;
    }
    return cell;
}

void Sys_WaitOnThread(SysThread *thread) noexcept
{
    // Waits until func has returned; after that the new thread no longer reads the cell. The
    // handle is freed below, so a thread is waited on once.
    int err = pthread_join(thread->id, nullptr);
    if (err != 0) {
        // This one message goes to standard output, not through the log.
        char text[128];
        std::printf("pthread_join(%p) failed, error %s\n", static_cast<void *>(thread),
                    strerror_r(err, text, sizeof text));
    }
    std::free(thread);
}

SysMutex *Sys_CreateMutex() noexcept
{
    auto *m = static_cast<SysMutex *>(std::malloc(sizeof(SysMutex)));
    if (!m)
        return nullptr;
    // Null attributes give the default, non-recursive kind: a thread must not lock it again while
    // holding it.
    if (pthread_mutex_init(&m->m, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    return m;
}

int Sys_LockMutex(SysMutex *mutex) noexcept
{
    // POSIX returns 0 for success; the comparison turns that into 1, and any error code into 0.
    return pthread_mutex_lock(&mutex->m) == 0;
}

int Sys_UnlockMutex(SysMutex *mutex) noexcept
{
    return pthread_mutex_unlock(&mutex->m) == 0;
}

void Sys_DestroyMutex(SysMutex *mutex) noexcept
{
    // No thread may hold the mutex or be waiting for it by now, and null is not accepted.
    pthread_mutex_destroy(&mutex->m);
    std::free(mutex);
}
