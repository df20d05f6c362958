// The cookie jar: the cookies servers set, kept in memory for the life of the
// process and rendered as a "Cookie: " request line for later requests to the
// same server. Attributes (path, domain, expiry...) are ignored but Secure: a
// cookie is a name and a value filed under a server text and a scope, the
// scope being the scheme of the connection that set it, so http and https
// never see each other's cookies.
#ifndef COOKIES_H
#define COOKIES_H

#include "sys_linux_threads.h"
#include "vyrmark.h"

#include <cstddef>

// One entry. A single heap block: these fields, then host, name and value
// with their NULs, which the three text fields point into.
struct Cookie {
    Cookie *next;  // next entry, null at the end
    char *host;    // server text of the connection (host part, ":port" included)
    int scope;     // part of the key: COOKIE_SCOPE_HTTP or COOKIE_SCOPE_HTTPS for connections
    char *name;
    char *value;   // never empty
};

// The scopes the download client files cookies under: that of the scheme.
constexpr int COOKIE_SCOPE_HTTP = 0;
constexpr int COOKIE_SCOPE_HTTPS = 1;

// Bounds of the jar, which lives as long as the process and takes whatever
// servers send: a server may set a new large cookie on every redirect of
// every download, and a page may restart the download at will.
// Bytes of one cookie's name and value together; a longer cookie is refused.
constexpr size_t COOKIE_MAX_BYTES = 4096;
// Cookies of one server text; beyond it the host's oldest goes.
constexpr int COOKIE_MAX_PER_HOST = 50;
// Cookies in the whole jar, and the bytes of their texts (host, name and
// value); beyond either the jar's oldest go.
constexpr int COOKIE_MAX_COUNT = 300;
constexpr size_t COOKIE_MAX_JAR_BYTES = 64 * 1024;

// The jar, most recently set first. At most one entry per (host, scope, name),
// texts compared byte for byte; within the bounds above, and no name or value
// holds a control byte (below 32, or 127). Guarded by com_resourcemutex.
VYRMARK_API Cookie *cookies;
// The jar's lock; it exists from the time the library is loaded.
VYRMARK_API SysMutex *com_resourcemutex;

// Removes the entry for (host, scope, name) if there is one, then, when value
// is neither null nor empty, puts a new entry with copies of the texts at the
// front, and drops the oldest entries of the host, then of the jar, that
// pass the bounds. A cookie over COOKIE_MAX_BYTES, or with a control byte in
// its name or value, is refused: the jar stays as it was. Memory that cannot
// be had stores nothing. Any thread.
VYRMARK_API void Cookie_Feed(const char *host, int scope, const char *name,
                            const char *value) VYRMARK_NOEXCEPT;

// Feeds the cookie named by one "Set-Cookie: " value, given as the bytes
// [text, end): leading spaces are skipped, the first "=" before the first
// ";" splits name from value (other spaces stay in them). Of the attributes
// behind the ";" only Secure counts (its name between blanks, letter case
// ignored, any "=" value ignored): a Secure cookie for any scope but
// COOKIE_SCOPE_HTTPS stores nothing, as it came over plain http. A range
// without "=" stores nothing. The range is only read. Any thread.
VYRMARK_API void Cookie_Parse(const char *host, int scope, const char *text,
                             const char *end) VYRMARK_NOEXCEPT;

// Renders into buffer (size bytes) either the empty text or one whole header
// line "Cookie: n=v; n=v\r\n" of the cookies for host and scope, newest first;
// cookies that do not fit are left out with all after them. A size below 1
// writes nothing. Any thread.
VYRMARK_API void Cookie_Regurgitate(const char *host, int scope, char *buffer,
                                   int size) VYRMARK_NOEXCEPT;

// Empties the jar. Takes no lock: no other thread may use the jar meanwhile.
VYRMARK_API void Cookie_Monster(void) VYRMARK_NOEXCEPT;

#endif
