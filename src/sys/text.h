// Bounded text helpers and the tokenizer.
//
// Every operation that writes into a buffer ends the result with a NUL byte
// inside the size it is given.
#ifndef TEXT_H
#define TEXT_H

#include <cstdarg>
#include <string_view>

// Copies at most size - 1 bytes of src and always ends dest; size 0 or less
// writes nothing.
void Q_strncpyz(char *dest, const char *src, int size) noexcept;

// Appends src to the ended text in dest (size bytes), cut so that the whole
// stays within size - 1 characters; size 0 or less writes nothing.
void Q_strncatz(char *dest, const char *src, int size) noexcept;

// A new heap copy of text, which the caller releases with free; null text
// is copied as the empty text. Null when memory runs out. Any thread.
char *Q_CopyText(const char *text) noexcept;

// vsnprintf into size bytes (size at least 1), then a NUL at size - 1.
void Q_vsnprintfz(char *dest, int size, const char *format, va_list args) noexcept
    __attribute__((format(printf, 3, 0)));
void Q_snprintfz(char *dest, int size, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// v without the spaces and tabs at its two ends (a header value's or a
// setting's padding). Any thread.
std::string_view Q_TrimBlanks(std::string_view v) noexcept;

// Whether a and b are the same text with ASCII letters of either case taken
// as equal (no locale: bytes past 127 must match exactly). Any thread.
bool Q_EqualNoCase(std::string_view a, std::string_view b) noexcept;

// Whether text begins with prefix, ASCII letters of either case taken as
// equal as in Q_EqualNoCase. Any thread.
bool Q_PrefixNoCase(std::string_view text, std::string_view prefix) noexcept;

// Copies the first word of src into dest (at most size - 1 bytes) and returns
// dest: leading bytes 1 to 32 are skipped, then bytes 33 to 127 are copied.
// With a size of 1 or less dest receives the empty string.
char *COM_TrimString(const char *src, char *dest, int size) noexcept;

// Reads one token (a plain word, or the content of a double-quoted string,
// behind white space and // or /* */ comments) into token, and returns the
// position just behind what it consumed, or null when the text holds no
// further token. token always receives an ended string. size must be at
// least 2; callers pass 256.
const char *COM_ParseType(const char *text, char *token, int size) noexcept;

// A colour as "#rrggbb" (hex digits of either case) or "r,g,b" (decimal
// components 0 to 255, nothing else around them): true and 0xRRGGBB in *rgb,
// else false with *rgb unchanged. Any thread.
bool Q_ParseColor(std::string_view text, int *rgb) noexcept;

// Releases a block of the general heap.
void BZ_Free(void *block) noexcept;

#endif
