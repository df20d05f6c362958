// Walks arbitrary text with COM_ParseType and takes its first word with
// COM_TrimString, each with buffers of arbitrary sizes, and checks every
// result against a plain restatement of the rules.
//
// Input: four bytes giving the tokenizer's buffer sizes (2 + byte, 255 for
// 2000; the walk takes them in turn), one byte for the first word's size
// (byte - 2, so -2 to 253), then the text, up to its first NUL byte.
#include "text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool Blank(unsigned char c)
{
    return (c >= 1 && c <= 32) || c >= 128;
}

bool WordByte(unsigned char c)
{
    return c >= 33 && c <= 127;
}

// What one call must give: the token and where the next call starts (npos
// for null).
struct Expected {
    std::string token;
    size_t next;
    bool quoted;
};

Expected Tokenize(std::string_view text, size_t at, int size)
{
    constexpr size_t none = std::string_view::npos;
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    for (;;) {
        while (Blank(byte(at)))
            at++;
        if (!byte(at))
            return {"", none, false};
        if (text.substr(at, 2) == "//") {
            size_t nl = text.find('\n', at);
            at = nl == none ? text.size() : nl;
            continue;
        }
        if (text.substr(at, 2) == "/*") {
            size_t close = text.find("*/", at + 2);
            if (close == none)
                return {"", none, false};
            at = close + 2;
            continue;
        }
        break;
    }
    size_t room = static_cast<size_t>(size - 1);
    if (text[at] == '"') {
        size_t start = at + 1;
        size_t close = text.find('"', start);
        size_t end = close == none ? text.size() : close;
        if (end - start > room)
            return {std::string(text.substr(start, room)), start + room, true};
        return {std::string(text.substr(start, end - start)), close == none ? end : close + 1,
                true};
    }
    size_t end = at;
    while (end - at < room && WordByte(byte(end)))
        end++;
    return {std::string(text.substr(at, end - at)), end, false};
}

std::string FirstWord(std::string_view text, int size)
{
    size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) <= 32)
        at++;
    size_t end = at;
    while (end < text.size() && end - at < static_cast<size_t>(size - 1) &&
           WordByte(static_cast<unsigned char>(text[end])))
        end++;
    return std::string(text.substr(at, end - at));
}

int TokenSize(uint8_t b)
{
    return b == 255 ? 2000 : 2 + b;
}

void CheckWalk(const char *text, std::string_view view, const int sizes[4])
{
    const char *pos = text;
    const char *end = text + view.size();
    size_t calls = 0;
    for (;;) {
        int size = sizes[calls % 4];
        // Exactly size bytes, so a write past them is caught.
        char *token = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
        std::memset(token, 'x', static_cast<size_t>(size));
        const char *next = COM_ParseType(pos, token, size);
        if (!std::memchr(token, 0, static_cast<size_t>(size)))
            abort(); // not ended inside its buffer
        Expected want = Tokenize(view, static_cast<size_t>(pos - text), size);
        if (token != want.token)
            abort();
        if (want.next == std::string_view::npos) {
            if (next || token[0])
                abort(); // the end gives null and the empty token
            std::free(token);
            break;
        }
        if (!next || next != text + want.next)
            abort();
        // Each token consumes at least one byte and stays inside the text.
        if (next <= pos || next > end)
            abort();
        // A quoted token holds no quote; any other only word bytes, at least one.
        if (!want.quoted && !token[0])
            abort();
        for (const char *p = token; *p; p++) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (want.quoted ? c == '"' : !WordByte(c))
                abort();
        }
        std::free(token);
        pos = next;
        if (++calls > view.size() + 1)
            abort(); // the walk must end
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const int sizes[4] = {TokenSize(data[0]), TokenSize(data[1]), TokenSize(data[2]),
                          TokenSize(data[3])};
    int trimsize = int(data[4]) - 2;
    data += 5;
    size -= 5;

    // An exact heap copy ended at the first NUL byte: a read past the end is
    // caught, and a write into the text is seen.
    size_t len = strnlen(reinterpret_cast<const char *>(data), size);
    char *text = static_cast<char *>(std::malloc(len + 1));
    std::memcpy(text, data, len);
    text[len] = 0;
    std::string_view view(reinterpret_cast<const char *>(data), len);

    CheckWalk(text, view, sizes);
    if (std::memcmp(text, data, len))
        abort();

    char token[4] = "abc";
    if (COM_ParseType(nullptr, token, sizeof token) || token[0])
        abort();

    size_t destsize = trimsize > 0 ? static_cast<size_t>(trimsize) : 1;
    char *dest = static_cast<char *>(std::malloc(destsize));
    dest[0] = 'x';
    if (COM_TrimString(text, dest, trimsize) != dest)
        abort();
    if (trimsize <= 0) {
        if (dest[0] != 'x')
            abort(); // no room: nothing written
    } else if (trimsize == 1) {
        if (dest[0])
            abort();
    } else if (!std::memchr(dest, 0, destsize) || dest != FirstWord(view, trimsize)) {
        abort();
    }
    if (std::memcmp(text, data, len))
        abort();
    std::free(dest);
    std::free(text);
    return 0;
}
