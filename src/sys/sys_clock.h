// The monotonic clock every deadline of the library is measured on.
#ifndef SYS_CLOCK_H
#define SYS_CLOCK_H

#include <cstdint>

// Milliseconds of the monotonic clock: unaffected by changes to the time of
// day, so a deadline neither fires early nor never. Any thread.
int64_t Sys_NowMs() noexcept;

// Milliseconds from now until the monotonic time when, 0 once it has passed;
// at most INT32_MAX, so the result fits a poll() timeout. Any thread.
int Sys_MsUntil(int64_t when) noexcept;

#endif
