// Feeds Cookie_Parse arbitrary header values and renders the jar with
// Cookie_Regurgitate into a buffer of an arbitrary size, checking the line.
//
// Input: one byte for the render size (value - 1, so -1 to 254), one byte
// choosing the server texts, then "Set-Cookie: " values separated by '\n'.
#include "cookies.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char *HOSTS[] = {"h", "h:80", "H"};

void CheckLine(const char *buf, int size)
{
    size_t len = std::strlen(buf);
    if (len >= static_cast<size_t>(size))
        abort();
    if (len == 0)
        return;
    std::string_view line(buf, len);
    if (line.substr(0, 8) != "Cookie: " || line.substr(len - 2) != "\r\n")
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int rendersize = int(data[0]) - 1;
    uint8_t hosts = data[1];
    const char *text = reinterpret_cast<const char *>(data + 2);
    const char *end = text + (size - 2);

    int n = 0;
    while (text <= end) {
        const char *nl = static_cast<const char *>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
        const char *lineend = nl ? nl : end;
        size_t len = static_cast<size_t>(lineend - text);
        // An exact copy, so reading outside the range is caught, and writing
        // into it is seen.
        char *copy = static_cast<char *>(std::malloc(len ? len : 1));
        std::memcpy(copy, text, len);
        const char *host = HOSTS[((hosts >> (2 * (n % 4))) & 3) % 3];
        Cookie_Parse(host, n % 2 ? 1 : 0, copy, copy + len);
        if (std::memcmp(copy, text, len))
            abort();
        std::free(copy);
        n++;
        if (!nl)
            break;
        text = nl + 1;
    }

    for (const char *host : HOSTS) {
        for (int scope = 0; scope < 2; scope++) {
            char *buf = static_cast<char *>(std::malloc(rendersize > 0 ? size_t(rendersize) : 1));
            if (rendersize > 0) {
                Cookie_Regurgitate(host, scope, buf, rendersize);
                CheckLine(buf, rendersize);
            } else {
                buf[0] = 'x';
                Cookie_Regurgitate(host, scope, buf, rendersize);
                if (buf[0] != 'x')
                    abort(); // a size below 1 writes nothing
            }
            std::free(buf);
        }
    }
    // The jar keeps at most one entry per key, and no empty value.
    for (Cookie *c = cookies; c; c = c->next) {
        if (!c->value[0])
            abort();
        for (Cookie *d = c->next; d; d = d->next)
            if (c->scope == d->scope && !std::strcmp(c->host, d->host) && !std::strcmp(c->name, d->name))
                abort();
    }
    Cookie_Monster();
    return 0;
}
