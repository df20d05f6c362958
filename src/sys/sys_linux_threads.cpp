// Threads and locks over POSIX threads.
#include "sys_linux_threads.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>

namespace {

// The handle: the thread identifier, and what the new thread is to run (the
// POSIX start routine has another signature than the system's).
struct ThreadCell {
    pthread_t id;
    int (*func)(void *);
    void *arg;
};

void *ThreadStart(void *p)
{
    auto *cell = static_cast<ThreadCell *>(p);
    cell->func(cell->arg);
    return nullptr;
}

} // namespace

void *Sys_CreateThread(const char *, int (*func)(void *), void *arg, int, int stacksize) noexcept
{
    auto *cell = static_cast<ThreadCell *>(std::malloc(sizeof(ThreadCell)));
    if (!cell)
        return nullptr;
    cell->func = func;
    cell->arg = arg;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(cell);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    size_t stack = stacksize > SYS_THREAD_MIN_STACK - 1 ? static_cast<size_t>(stacksize)
                                                        : SYS_THREAD_MIN_STACK;
    pthread_attr_setstacksize(&attr, stack);
    int err = pthread_create(&cell->id, &attr, ThreadStart, cell);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        std::free(cell);
        return nullptr;
    }
    return cell;
}

void Sys_WaitOnThread(void *thread) noexcept
{
    auto *cell = static_cast<ThreadCell *>(thread);
    int err = pthread_join(cell->id, nullptr);
    if (err != 0) {
        // This one message goes to standard output, not through the log.
        char text[128];
        std::printf("pthread_join(%p) failed, error %s\n", thread,
                    strerror_r(err, text, sizeof text));
    }
    std::free(cell);
}

void *Sys_CreateMutex() noexcept
{
    auto *m = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (!m)
        return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    return m;
}

int Sys_LockMutex(void *mutex) noexcept
{
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(mutex)) == 0;
}

int Sys_UnlockMutex(void *mutex) noexcept
{
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex)) == 0;
}

void Sys_DestroyMutex(void *mutex) noexcept
{
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(mutex));
    std::free(mutex);
}
