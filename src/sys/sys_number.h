// Numbers read from text: decimal and hexadecimal, on std::from_chars (no
// locale, no exceptions), with the largest value the caller accepts and
// whether the whole text must be the number stated at every call.
#ifndef SYS_NUMBER_H
#define SYS_NUMBER_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Whether the number must be the whole text or may be followed by more.
enum SysNumberEnd : int {
    SYS_NUMBER_PREFIX = 0, // the digits at the front; what follows is the caller's
    SYS_NUMBER_WHOLE,      // nothing may follow the digits
};

// What a read found.
enum SysNumberRead : int {
    SYS_NUMBER_OK = 0,   // a number no larger than the limit
    SYS_NUMBER_NONE,     // the text does not begin with a digit (the empty text too)
    SYS_NUMBER_PAST_MAX, // the digits make a number larger than the limit
    SYS_NUMBER_TRAILING, // SYS_NUMBER_WHOLE, and a byte other than a digit follows
};

// Reads the decimal digits ('0' to '9' only: no sign, blank or base prefix;
// leading zeros are digits like any other) at the front of text as a number
// no larger than max. On SYS_NUMBER_OK stores the number in *value and, when
// digits is not null, the count of bytes it took in *digits; on anything else
// writes neither. A number past max is SYS_NUMBER_PAST_MAX however long it
// is. Any thread.
SysNumberRead Sys_ParseDecimal(std::string_view text, uint64_t max, SysNumberEnd end,
                               uint64_t *value, size_t *digits = nullptr) noexcept;

// As Sys_ParseDecimal for hexadecimal digits of either case, without "0x".
SysNumberRead Sys_ParseHex(std::string_view text, uint64_t max, SysNumberEnd end,
                           uint64_t *value, size_t *digits = nullptr) noexcept;

// The value of one hexadecimal digit of either case, -1 for any other byte:
// for parsers that take their input a byte at a time. Any thread.
int Sys_HexDigit(unsigned char c) noexcept;

#endif
