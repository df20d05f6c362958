// Bounded text helpers and the tokenizer.
#include "text.h"

#include "sys_number.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copies, formats, trims and compares byte text within given bounds, splits it into tokens, and
// reads colours through the parsers of sys_number.h. Writers into a buffer take its full size, the
// NUL included, and cut what does not fit rather than fail. Nothing is kept between calls: a
// caller walks a text by handing COM_ParseType the position it last returned, until that is null.
void Q_strncpyz(char *dest, const char *src, int size) noexcept
{
    if (size <= 0)
        return;
    int i = 0;
    for (; i < size - 1 && src[i]; i++)
        dest[i] = src[i];
    dest[i] = 0;
}

void Q_strncatz(char *dest, const char *src, int size) noexcept
{
    if (size <= 0)
        return;
    // Bounded, so a dest without a NUL is not read past size; len then equals size, nothing is
    // appended, and the last line ends the text.
    size_t len = strnlen(dest, static_cast<size_t>(size));
    if (len + 1 < static_cast<size_t>(size))
        Q_strncpyz(dest + len, src, size - static_cast<int>(len));
    dest[size - 1] = 0;
}

char *Q_CopyText(const char *text) noexcept
{
    return strdup(text ? text : "");
}

void Q_vsnprintfz(char *dest, int size, const char *format, va_list args) noexcept
{
    std::vsnprintf(dest, static_cast<size_t>(size), format, args);
    // Holds even if vsnprintf fails and leaves no NUL of its own.
    dest[size - 1] = 0;
}

void Q_snprintfz(char *dest, int size, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    Q_vsnprintfz(dest, size, format, args);
    va_end(args);
}

std::string_view Q_TrimBlanks(std::string_view v) noexcept
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

namespace {

unsigned char FoldAscii(char c)
{
    // Plain char may be signed; as unsigned, bytes past 127 compare by their own value and pass
    // through unfolded.
    auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

} // namespace

bool Q_EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

bool Q_PrefixNoCase(std::string_view text, std::string_view prefix) noexcept
{
    return text.size() >= prefix.size() && Q_EqualNoCase(text.substr(0, prefix.size()), prefix);
}

char *COM_TrimString(const char *src, char *dest, int size) noexcept
{
    if (size <= 1) {
        if (size == 1)
            dest[0] = 0;
        return dest;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(src);
    while (*s >= 1 && *s <= 32)
        s++;
    int n = 0;
    while (n < size - 1 && *s >= 33 && *s <= 127)
        dest[n++] = static_cast<char>(*s++);
    dest[n] = 0;
    return dest;
}

namespace {

// Bytes 1 to 32 and 128 to 255 separate tokens; NUL ends the text.
bool IsBlank(unsigned char c)
{
    // NUL is in neither this set nor IsWordByte's, so the scanning loops stop at the end of the
    // text.
    return (c >= 1 && c <= 32) || c >= 128;
}

bool IsWordByte(unsigned char c)
{
    return c >= 33 && c <= 127;
}

} // namespace

const char *COM_ParseType(const char *text, char *token, int size) noexcept
{
    if (size >= 1)
        token[0] = 0;
    if (!text)
        return nullptr;
    const auto *s = reinterpret_cast<const unsigned char *>(text);

    // Starts over after each comment, because blanks or another comment may follow it.
    for (;;) {
        while (IsBlank(*s))
            s++;
        if (!*s)
            return nullptr;
        if (s[0] == '/' && s[1] == '/') {
            while (*s && *s != '\n')
                s++;
            continue;
        }
        if (s[0] == '/' && s[1] == '*') {
            s += 2;
            while (*s && !(s[0] == '*' && s[1] == '/'))
                s++;
            if (!*s)
                return nullptr;
            s += 2;
            continue;
        }
        break;
    }

    // Empty quotes give an empty token with a non-null return, so only the pointer tells the end
    // of the text.
    if (*s == '"') {
        s++;
        if (size <= 1)
            return reinterpret_cast<const char *>(s);
        int n = 0;
        while (*s && *s != '"') {
            // A full token returns at the first byte that did not fit, with the closing quote
            // still ahead: size 4 on "abcdef" gives abc and a position at d.
            if (n == size - 1) {
                token[n] = 0;
                return reinterpret_cast<const char *>(s);
            }
            token[n++] = static_cast<char>(*s++);
        }
        token[n] = 0;
        if (*s == '"')
            s++;
        return reinterpret_cast<const char *>(s);
    }

    // Only a blank, the NUL or a full token ends a word; quotes and slashes inside it are ordinary
    // bytes, so a//b is one token.
    int n = 0;
    while (n < size - 1 && IsWordByte(*s))
        token[n++] = static_cast<char>(*s++);
    if (size >= 1)
        token[n] = 0;
    return reinterpret_cast<const char *>(s);
}

void BZ_Free(void *block) noexcept
{
    std::free(block);
}

bool Q_ParseColor(std::string_view text, int *rgb) noexcept
{
    uint64_t value = 0;
    // The length fixes the digits at six; a shorter "#fff" falls through to the decimal form and
    // fails on its first byte.
    if (text.size() == 7 && text[0] == '#') {
        if (Sys_ParseHex(text.substr(1), 0xFFFFFF, SYS_NUMBER_WHOLE, &value) != SYS_NUMBER_OK)
            return false;
        *rgb = static_cast<int>(value);
        return true;
    }
    // Three decimal components, each of one to three digits, with commas.
    for (int i = 0; i < 3; i++) {
        uint64_t component = 0;
        size_t digits = 0;
        // The digit count is checked apart from the value, since 0001 is within 255 but too long.
        if (Sys_ParseDecimal(text, 255, SYS_NUMBER_PREFIX, &component, &digits) != SYS_NUMBER_OK ||
            digits > 3)
            return false;
        text.remove_prefix(digits);
        // Earlier components move up a byte each time: 255,128,0 goes 0xFF, 0xFF80, 0xFF8000.
        value = value << 8 | component;
        if (i < 2) {
            if (text.empty() || text[0] != ',')
                return false;
            text.remove_prefix(1);
        }
    }
    if (!text.empty())
        return false;
    *rgb = static_cast<int>(value);
    return true;
}
