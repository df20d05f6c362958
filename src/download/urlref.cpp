// URL splitting and reference resolution (RFC 3986 sections 3 and 5).
#include "urlref.h"

#include "sys_number.h"

#include <cstdlib>
#include <cstring>

namespace {

bool IsAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsSchemeChar(char c)
{
    return IsAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Appends to a caller's buffer and remembers when something did not fit, so
// the pieces of a target can be written one after the other and checked once.
struct Writer {
    char *out;
    size_t size;
    size_t len = 0;
    bool full = false;

    void Put(std::string_view s)
    {
        if (s.empty()) // an empty view's data may be null, which memcpy must not get
            return;
        if (full || s.size() >= size - len) {
            full = true;
            return;
        }
        std::memcpy(out + len, s.data(), s.size());
        len += s.size();
    }
    // Drops the output back to its last "/" (the slash itself too), or to
    // the start when there is none: removes the last segment.
    void DropLastSegment(size_t floor)
    {
        while (len > floor && out[len - 1] != '/')
            len--;
        if (len > floor)
            len--;
    }
    int End()
    {
        if (full) {
            if (size)
                out[0] = 0;
            return -1;
        }
        out[len] = 0;
        return static_cast<int>(len);
    }
};

bool Starts(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// The loop of section 5.2.4 over input, appending to w, which must have
// room for all of input: the output never grows longer than what it read.
void RemoveDots(std::string_view input, Writer &w)
{
    size_t floor = w.len;
    while (!input.empty()) {
        if (Starts(input, "../")) {
            input.remove_prefix(3);
        } else if (Starts(input, "./")) {
            input.remove_prefix(2);
        } else if (Starts(input, "/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (Starts(input, "/../")) {
            input.remove_prefix(3);
            w.DropLastSegment(floor);
        } else if (input == "/..") {
            input = "/";
            w.DropLastSegment(floor);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The first segment, with its leading "/" if any, up to the next "/".
            size_t next = input.find('/', 1);
            if (next == std::string_view::npos)
                next = input.size();
            w.Put(input.substr(0, next));
            input.remove_prefix(next);
        }
    }
}

// Appends head and tail, joined, with their dot segments removed, to w:
// worked out in a buffer of their own first, so a path that is long only
// before its ".." segments go still fits.
void PutWithoutDots(Writer &w, std::string_view head, std::string_view tail)
{
    size_t len = head.size() + tail.size();
    char *joined = static_cast<char *>(std::malloc(2 * len + 1));
    if (!joined) {
        w.full = true;
        return;
    }
    if (!head.empty()) // an empty view's data may be null, which memcpy must not get
        std::memcpy(joined, head.data(), head.size());
    if (!tail.empty())
        std::memcpy(joined + head.size(), tail.data(), tail.size());
    Writer out{joined + len, len + 1};
    RemoveDots(std::string_view(joined, len), out);
    w.Put(std::string_view(out.out, out.len));
    std::free(joined);
}

} // namespace

UrlParts URL_Split(std::string_view text) noexcept
{
    UrlParts u{};
    size_t i = 0;
    if (!text.empty() && IsAlpha(text[0])) {
        size_t k = 1;
        while (k < text.size() && IsSchemeChar(text[k]))
            k++;
        if (k < text.size() && text[k] == ':') {
            u.scheme = text.substr(0, k);
            u.hasscheme = true;
            i = k + 1;
        }
    }
    std::string_view rest = text.substr(i);
    if (Starts(rest, "//")) {
        size_t end = rest.find_first_of("/?#", 2);
        if (end == std::string_view::npos)
            end = rest.size();
        u.authority = rest.substr(2, end - 2);
        u.hasauthority = true;
        rest.remove_prefix(end);
    }
    size_t end = rest.find_first_of("?#");
    u.path = rest.substr(0, end);
    if (end == std::string_view::npos)
        return u;
    rest.remove_prefix(end);
    if (rest[0] == '?') {
        end = rest.find('#');
        u.query = rest.substr(1, end == std::string_view::npos ? end : end - 1);
        u.hasquery = true;
        if (end == std::string_view::npos)
            return u;
        rest.remove_prefix(end);
    }
    u.fragment = rest.substr(1);
    u.hasfragment = true;
    return u;
}

int URL_RemoveDotSegments(std::string_view path, char *out, size_t size) noexcept
{
    Writer w{out, size};
    if (!size)
        return -1;
    PutWithoutDots(w, path, {});
    return w.End();
}

int URL_Resolve(std::string_view base, std::string_view ref, char *out, size_t size) noexcept
{
    UrlParts b = URL_Split(base);
    UrlParts r = URL_Split(ref);
    Writer w{out, size};
    if (!size)
        return -1;

    // The target's scheme and authority, then where its path begins.
    const UrlParts &origin = r.hasscheme ? r : b;
    const UrlParts &authority = r.hasscheme || r.hasauthority ? r : b;
    if (origin.hasscheme) {
        w.Put(origin.scheme);
        w.Put(":");
    }
    if (authority.hasauthority) {
        w.Put("//");
        w.Put(authority.authority);
    }

    std::string_view query = r.query;
    bool hasquery = r.hasquery;
    if (r.hasscheme || r.hasauthority || (!r.path.empty() && r.path[0] == '/')) {
        PutWithoutDots(w, r.path, {});
    } else if (r.path.empty()) {
        w.Put(b.path);
        if (!hasquery) {
            query = b.query;
            hasquery = b.hasquery;
        }
    } else {
        // Merge (section 5.2.3): the base path up to its last "/", or "/"
        // for a base with an authority and an empty path, then the
        // reference's path; then the dot segments go.
        size_t slash = b.path.rfind('/');
        std::string_view head = b.hasauthority && b.path.empty() ? std::string_view("/")
                                : slash == std::string_view::npos ? std::string_view()
                                                                  : b.path.substr(0, slash + 1);
        PutWithoutDots(w, head, r.path);
    }
    if (hasquery) {
        w.Put("?");
        w.Put(query);
    }
    return w.End();
}

bool URL_HostPort(std::string_view authority, int defaultport, std::string_view *host,
                  int *port) noexcept
{
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view h = authority, portpart;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        h = authority.substr(1, close - 1);
        std::string_view behind = authority.substr(close + 1);
        if (!behind.empty()) {
            if (behind[0] != ':')
                return false;
            portpart = behind.substr(1);
        }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        h = authority.substr(0, colon);
        portpart = authority.substr(colon + 1);
    }
    if (h.empty())
        return false;
    uint64_t p = static_cast<uint64_t>(defaultport);
    if (!portpart.empty()) {
        // Five characters at most, so "080" is port 80 but "000080" is refused.
        if (portpart.size() > 5 ||
            Sys_ParseDecimal(portpart, 65535, SYS_NUMBER_WHOLE, &p) != SYS_NUMBER_OK || p < 1)
            return false;
    }
    *host = h;
    *port = static_cast<int>(p);
    return true;
}
