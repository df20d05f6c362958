// Numbers read from text.
#include "sys_number.h"

#include <charconv>

namespace {

SysNumberRead Parse(std::string_view text, uint64_t max, SysNumberEnd end, int base,
                    uint64_t *value, size_t *digits)
{
    const char *first = text.data(), *last = text.data() + text.size();
    uint64_t n = 0;
    // from_chars takes no sign for an unsigned type, and reports a number
    // past 64 bits as out of range with ptr behind all its digits.
    auto [ptr, err] = std::from_chars(first, last, n, base);
    if (err == std::errc::invalid_argument)
        return SYS_NUMBER_NONE;
    if (err == std::errc::result_out_of_range || n > max)
        return SYS_NUMBER_PAST_MAX;
    if (end == SYS_NUMBER_WHOLE && ptr != last)
        return SYS_NUMBER_TRAILING;
    *value = n;
    if (digits)
        *digits = static_cast<size_t>(ptr - first);
    return SYS_NUMBER_OK;
}

} // namespace

SysNumberRead Sys_ParseDecimal(std::string_view text, uint64_t max, SysNumberEnd end,
                               uint64_t *value, size_t *digits) noexcept
{
    return Parse(text, max, end, 10, value, digits);
}

SysNumberRead Sys_ParseHex(std::string_view text, uint64_t max, SysNumberEnd end,
                           uint64_t *value, size_t *digits) noexcept
{
    return Parse(text, max, end, 16, value, digits);
}

int Sys_HexDigit(unsigned char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
