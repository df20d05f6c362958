// The cookie jar: one list, newest first, under com_resourcemutex, trimmed
// to its bounds from the oldest end.
#include "cookies.h"

#include "sys_linux_threads.h"
#include "sys_list.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The lock is made on first need, once, whichever thread asks first (a
// function-local static is initialised thread-safely).
SysMutex *JarLock()
{
    static SysMutex *lock = Sys_CreateMutex();
    return lock;
}

// Whether a cookie text holds a byte that could end or bend the request line
// it is sent back in (below 32, or 127).
bool HasControlByte(const char *text)
{
    for (; *text; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 32 || c == 127)
            return true;
    }
    return false;
}

// Drops, with the jar's lock held, the entries past the bounds after an
// entry for host came to the front: walking from the newest, the host's
// entries past COOKIE_MAX_PER_HOST, then every entry from the first that
// would take the jar past COOKIE_MAX_COUNT or COOKIE_MAX_JAR_BYTES on.
void Trim(const char *host)
{
    int hostcount = 0, count = 0;
    size_t bytes = 0;
    bool full = false;
    auto past = [&](const Cookie *c) {
        bool samehost = !std::strcmp(c->host, host);
        size_t size = std::strlen(c->host) + std::strlen(c->name) + std::strlen(c->value);
        full = full || count == COOKIE_MAX_COUNT || bytes + size > COOKIE_MAX_JAR_BYTES;
        if (full || (samehost && hostcount == COOKIE_MAX_PER_HOST))
            return true;
        hostcount += samehost ? 1 : 0;
        count++;
        bytes += size;
        return false;
    };
    Sys_ListUnlinkEach(&cookies, &Cookie::next, past, [](Cookie *c) { std::free(c); });
}

// Whether the attributes [text, end) of a Set-Cookie value (what follows its
// first ";") hold Secure.
bool SaysSecure(const char *text, const char *end)
{
    static constexpr char secure[] = "secure";
    while (text < end) {
        const char *next =
            static_cast<const char *>(std::memchr(text, ';', static_cast<size_t>(end - text)));
        const char *stop = next ? next : end;
        const char *equals =
            static_cast<const char *>(std::memchr(text, '=', static_cast<size_t>(stop - text)));
        const char *nameend = equals ? equals : stop;
        while (text < nameend && (*text == ' ' || *text == '\t'))
            text++;
        while (nameend > text && (nameend[-1] == ' ' || nameend[-1] == '\t'))
            nameend--;
        if (nameend - text == long(sizeof secure - 1) &&
            !strncasecmp(text, secure, sizeof secure - 1))
            return true;
        text = next ? next + 1 : end;
    }
    return false;
}

} // namespace

Cookie *cookies = nullptr;
// Made while the library loads, so the exported name is never null for hosts.
SysMutex *com_resourcemutex = JarLock();

void Cookie_Feed(const char *host, int scope, const char *name, const char *value) noexcept
{
    bool store = value && *value;
    size_t namelen = std::strlen(name) + 1;
    size_t valuelen = store ? std::strlen(value) + 1 : 0;
    if (store && (namelen + valuelen - 2 > COOKIE_MAX_BYTES || HasControlByte(name) ||
                  HasControlByte(value)))
        return;
    ScopedMutex lock(JarLock());
    for (Cookie *c = cookies; c; c = c->next) {
        if (c->scope == scope && !std::strcmp(c->host, host) && !std::strcmp(c->name, name)) {
            Sys_ListUnlink(&cookies, c, &Cookie::next);
            std::free(c);
            break;
        }
    }
    if (!store)
        return;
    size_t hostlen = std::strlen(host) + 1;
    auto *c = static_cast<Cookie *>(std::malloc(sizeof(Cookie) + hostlen + namelen + valuelen));
    if (!c)
        return;
    c->host = reinterpret_cast<char *>(c + 1);
    c->name = c->host + hostlen;
    c->value = c->name + namelen;
    std::memcpy(c->host, host, hostlen);
    std::memcpy(c->name, name, namelen);
    std::memcpy(c->value, value, valuelen);
    c->scope = scope;
    c->next = cookies;
    cookies = c;
    Trim(host);
}

void Cookie_Parse(const char *host, int scope, const char *text, const char *end) noexcept
{
    while (text < end && *text == ' ')
        text++;
    if (const void *semi = std::memchr(text, ';', static_cast<size_t>(end - text))) {
        // A Secure cookie that came over plain http could be read or
        // replaced by anyone on the way.
        if (scope != COOKIE_SCOPE_HTTPS && SaysSecure(static_cast<const char *>(semi) + 1, end))
            return;
        end = static_cast<const char *>(semi);
    }
    const char *equals = static_cast<const char *>(std::memchr(text, '=', static_cast<size_t>(end - text)));
    if (!equals)
        return;
    size_t namelen = static_cast<size_t>(equals - text);
    size_t valuelen = static_cast<size_t>(end - equals - 1);
    // One copy holds both texts; the header they come from is walked again.
    auto *copy = static_cast<char *>(std::malloc(namelen + valuelen + 2));
    if (!copy)
        return;
    std::memcpy(copy, text, namelen);
    copy[namelen] = 0;
    std::memcpy(copy + namelen + 1, equals + 1, valuelen);
    copy[namelen + 1 + valuelen] = 0;
    Cookie_Feed(host, scope, copy, copy + namelen + 1);
    std::free(copy);
}

void Cookie_Regurgitate(const char *host, int scope, char *buffer, int size) noexcept
{
    if (size < 1)
        return;
    buffer[0] = 0;
    // Room kept back for the closing CR, LF and NUL.
    long space = long(size) - 3;
    char *out = buffer;
    bool any = false;
    {
        ScopedMutex lock(JarLock());
        for (Cookie *c = cookies; c; c = c->next) {
            if (c->scope != scope || std::strcmp(c->host, host))
                continue;
            if (!any) {
                if (space < 8)
                    return;
                std::memcpy(out, "Cookie: ", 8);
                out += 8;
                space -= 8;
                any = true;
            } else {
                if (space < 2)
                    break;
                std::memcpy(out, "; ", 2);
                out += 2;
                space -= 2;
            }
            size_t namelen = std::strlen(c->name);
            size_t valuelen = std::strlen(c->value);
            if (space < long(namelen + 1 + valuelen))
                break;
            std::memcpy(out, c->name, namelen);
            out += namelen;
            *out++ = '=';
            std::memcpy(out, c->value, valuelen);
            out += valuelen;
            space -= long(namelen + 1 + valuelen);
        }
    }
    if (!any)
        return;
    std::memcpy(out, "\r\n", 3);
}

void Cookie_Monster(void) noexcept
{
    while (Cookie *c = cookies) {
        cookies = c->next;
        std::free(c);
    }
}
