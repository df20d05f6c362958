// A transfer's rate over its last few seconds, and the texts a person reads
// of sizes, rates and the time left. No policy: the caller decides how often
// it samples and what it shows.
#ifndef SYS_RATE_H
#define SYS_RATE_H

#include <cstddef>
#include <cstdint>

// The window a rate is measured over: long enough to smooth a link's bursts,
// short enough to follow a change of speed.
constexpr int64_t SYS_RATE_WINDOW_MS = 5000;
// A rate over a shorter span says nothing about the link.
constexpr int64_t SYS_RATE_MIN_SPAN_MS = 1000;
// Samples kept; one more than a sampler at 200 ms fills in a window.
constexpr int SYS_RATE_SAMPLES = 32;

// Samples of (time, bytes so far), oldest first, in a ring. Zeroed is empty.
struct SysRateMeter {
    int64_t ms[SYS_RATE_SAMPLES];
    uint64_t bytes[SYS_RATE_SAMPLES];
    int first; // index of the oldest sample
    int count;
};

// Adds a sample at nowms (monotonic) of bytes so far. Samples older than the
// window behind the newest are dropped; fewer bytes than the last sample (a
// transfer that began again) start the meter afresh.
void Sys_RateAdd(SysRateMeter *meter, int64_t nowms, uint64_t bytes) noexcept;

// Bytes per second from the oldest sample in the window to the newest, or 0
// (unknown) while they span less than SYS_RATE_MIN_SPAN_MS.
double Sys_RateBytesPerSecond(const SysRateMeter *meter) noexcept;

// Seconds left for the bytes still to come at rate (bytes per second),
// rounded up; -1 when the rate is unknown (0 or less).
int64_t Sys_SecondsLeft(uint64_t remaining, double rate) noexcept;

// "N bytes" below 1 KiB, "%.1f KiB" below 1 MiB, else "%.1f MiB", into out
// (size bytes, always ended).
void Sys_FormatBytes(char *out, size_t size, double bytes) noexcept;

// The number alone of bytes in the unit Sys_FormatBytes picks for scale, so
// that two sizes read in one unit ("12.3 of 64.0 MiB"), and that unit's name.
void Sys_FormatBytesIn(char *out, size_t size, double bytes, double scale) noexcept;
const char *Sys_ByteUnit(double scale) noexcept;

// "N s left" below a minute, "M min S s left" (S left out when 0) below an
// hour, else "H h M min left".
void Sys_FormatTimeLeft(char *out, size_t size, int64_t seconds) noexcept;

#endif
