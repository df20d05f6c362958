// The monotonic clock.
#include "sys_clock.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

// Reads the monotonic clock in whole milliseconds and measures deadlines against it.
int64_t Sys_NowMs() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Sys_MsUntil(int64_t when) noexcept
{
    // Clamped in 64 bits first, so the narrowing cast cannot overflow.
    return static_cast<int>(std::clamp<int64_t>(when - Sys_NowMs(), 0, INT32_MAX));
}
