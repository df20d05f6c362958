// The rate meter and the texts of sizes and times.
#include "sys_rate.h"

#include <cmath>
#include <cstdio>

namespace {

// Turns samples of a growing byte count into a transfer rate, and sizes and durations into short
// texts. Sys_RateAdd maintains the caller's ring of samples and Sys_RateBytesPerSecond reads its
// two ends; that rate can go to Sys_SecondsLeft, whose answer suits Sys_FormatTimeLeft. The meter
// is the only state and has no lock, so a Sys_RateAdd must not overlap another call on the same
// meter.
constexpr double KIB = 1024.0;
constexpr double MIB = 1024.0 * 1024.0;

// Slot of the nth sample counted from the oldest: with first at 30, nth 3 is slot 1.
int Index(const SysRateMeter *meter, int nth)
{
    return (meter->first + nth) % SYS_RATE_SAMPLES;
}

} // namespace

void Sys_RateAdd(SysRateMeter *meter, int64_t nowms, uint64_t bytes) noexcept
{
    // Keeps the stored byte counts from falling, so the unsigned subtraction in
    // Sys_RateBytesPerSecond cannot wrap.
    if (meter->count > 0 && bytes < meter->bytes[Index(meter, meter->count - 1)])
        meter->count = 0;
    if (meter->count == SYS_RATE_SAMPLES) {
        meter->first = Index(meter, 1);
        meter->count--;
    }
    int slot = Index(meter, meter->count);
    meter->ms[slot] = nowms;
    meter->bytes[slot] = bytes;
    meter->count++;
    // The newest sample stays whatever its age, and one exactly at the window's edge is kept.
    while (meter->count > 1 && nowms - meter->ms[meter->first] > SYS_RATE_WINDOW_MS) {
        meter->first = Index(meter, 1);
        meter->count--;
    }
}

double Sys_RateBytesPerSecond(const SysRateMeter *meter) noexcept
{
    if (meter->count < 2)
        return 0;
    int last = Index(meter, meter->count - 1);
    int64_t span = meter->ms[last] - meter->ms[meter->first];
    // Also keeps a span of 0 out of the division.
    if (span < SYS_RATE_MIN_SPAN_MS)
        return 0;
    return static_cast<double>(meter->bytes[last] - meter->bytes[meter->first]) * 1000.0 /
           static_cast<double>(span);
}

int64_t Sys_SecondsLeft(uint64_t remaining, double rate) noexcept
{
    // Written as a negation so that a NaN rate is unknown too.
    if (!(rate > 0))
        return -1;
    double seconds = std::ceil(static_cast<double>(remaining) / rate);
    // Capped before the cast, since converting a double too large for int64_t is undefined.
    return seconds > 1e12 ? static_cast<int64_t>(1e12) : static_cast<int64_t>(seconds);
}

void Sys_FormatBytesIn(char *out, size_t size, double bytes, double scale) noexcept
{
    if (scale < KIB)
        std::snprintf(out, size, "%.0f", bytes);
    else if (scale < MIB)
        std::snprintf(out, size, "%.1f", bytes / KIB);
    else
        std::snprintf(out, size, "%.1f", bytes / MIB);
}

const char *Sys_ByteUnit(double scale) noexcept
{
    return scale < KIB ? "bytes" : scale < MIB ? "KiB" : "MiB";
}

void Sys_FormatBytes(char *out, size_t size, double bytes) noexcept
{
    char number[32];
    Sys_FormatBytesIn(number, sizeof number, bytes, bytes);
    std::snprintf(out, size, "%s %s", number, Sys_ByteUnit(bytes));
}

void Sys_FormatTimeLeft(char *out, size_t size, int64_t seconds) noexcept
{
    long long s = seconds < 0 ? 0 : seconds;
    if (s < 60)
        std::snprintf(out, size, "%lld s left", s);
    else if (s < 3600 && s % 60 == 0)
        std::snprintf(out, size, "%lld min left", s / 60);
    else if (s < 3600)
        std::snprintf(out, size, "%lld min %lld s left", s / 60, s % 60);
    else
        std::snprintf(out, size, "%lld h %lld min left", s / 3600, s % 3600 / 60);
}
