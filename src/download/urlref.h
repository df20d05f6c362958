// URL references: a URL split into its parts, a reference (a redirect's
// Location) resolved against the address it came from, dot segments removed,
// as RFC 3986 sections 3 and 5 say; and the host and port of an authority.
// Pure functions over text: no lookups, no state, any thread.
#ifndef URLREF_H
#define URLREF_H

#include <cstddef>
#include <string_view>

// A URL or reference split into its five parts. The views point into the
// text split; a part that is absent is empty with its has-flag false (an
// authority or query can be present and empty: "http://" and "/p?").
struct UrlParts {
    std::string_view scheme;    // without its ":"; letters, digits, "+", "-", "." behind a letter
    std::string_view authority; // behind "//", up to the next "/", "?" or "#"
    std::string_view path;      // up to "?" or "#"; may be empty
    std::string_view query;     // without its "?"
    std::string_view fragment;  // without its "#"
    bool hasscheme;
    bool hasauthority;
    bool hasquery;
    bool hasfragment;
};

// Splits text into its parts. Every text splits; a leading word that is not a
// scheme by the grammar's rule (such as "1a:b" or ":x") is part of the path.
// Recomposing the parts with their delimiters gives the text back.
UrlParts URL_Split(std::string_view text) noexcept;

// Writes path with its "." and ".." segments removed (RFC 3986 section
// 5.2.4) into out (size bytes, NUL-ended). Returns the length written, or
// -1 when it does not fit (out then holds "" when size is at least 1).
int URL_RemoveDotSegments(std::string_view path, char *out, size_t size) noexcept;

// Resolves ref against base (RFC 3986 section 5.2, strict: a reference with
// a scheme is absolute whatever its scheme) and writes the target, without a
// fragment, into out (size bytes, NUL-ended). base should be absolute; its own
// fragment is ignored. Returns the length written, or -1 when the target does
// not fit (out then holds "" when size is at least 1).
int URL_Resolve(std::string_view base, std::string_view ref, char *out, size_t size) noexcept;

// The host and port of an authority ("host", "host:port", "[v6]:port",
// "user@host:port"): host without brackets and without the user part, port
// the number behind the last ":" outside brackets, or defaultport when there
// is none or it is empty. False (and *host, *port unchanged) when the port is
// not a number from 1 to 65535, the brackets are not closed, or the host is
// empty.
bool URL_HostPort(std::string_view authority, int defaultport, std::string_view *host,
                  int *port) noexcept;

#endif
