// The response header's parser: the status line and the header fields the
// client acts on, read from the bytes a connection holds. It keeps its place
// in its record: the search for the header's end looks only at the bytes
// that came since the last call, and once the end has come the complete
// header's lines are read out once. It touches nothing but the record
// (cookies are handed to the caller, messages are the caller's to log).
//
// Leniency, on purpose: a line may end in a bare LF (the header ends at the
// first LF followed by LF or CR LF); a field's name is all up to its colon,
// matched in any letter case, after leading spaces and tabs, and its value
// follows behind optional spaces and tabs; the Transfer-Encoding and
// Content-Encoding values are searched for "chunked" and "gzip" in that
// case; a reply that does not begin with "HTTP/" (any case) is no header at
// all, and all of it is the body. Only 100 is an interim response: 101 to
// 199 are final ones like any other code.
#ifndef HTTPPARSE_H
#define HTTPPARSE_H

#include "httprange.h"

#include <cstddef>
#include <cstdint>

// Bytes a response header may take before the download is refused; every
// interim (100) header and the trailer lines of a chunked body count against
// it too, so no stream of bytes from a server grows memory without bound.
constexpr size_t HTTP_MAX_HEADER_BYTES = 64 * 1024;
// Texts taken as one word from a header (the content type, the reason
// phrase): at most this many bytes with the NUL; longer ones are cut. Only
// the log and the sink's type see them, and a usual one is a few dozen bytes.
constexpr size_t HTTP_MAX_WORD = 256;
// Largest Location taken, in characters once bytes outside the URL set are
// percent-encoded; a longer one is marked as not fitting, since a cut
// address would fetch the wrong thing. 1023 and its NUL fill the record's
// redir text, where the resolved address goes.
constexpr size_t HTTP_MAX_LOCATION = 1023;

// Where the parser stands.
enum HttpHeaderState : int {
    HH_PREFIX = 0, // the reply's first bytes: "HTTP/" is due, `matched` bytes of it came
    HH_LINE,       // inside a line, up to its LF
    HH_LINESTART,  // behind an LF: an LF here, or CR LF, ends the header
    HH_LINECR,     // a line began with CR: an LF here ends the header
    HH_FIELDS,     // the header is complete; its lines are read out from `walk`
    HH_DONE,       // a final header was read out; `verdict` says which (sticky)
    HH_RAW,        // the reply is no HTTP response (sticky)
    HH_FAILED,     // too long, or a malformed status line; `verdict` says which (sticky)
};

// What a call came to.
enum HttpHeaderResult : int {
    HR_MORE = 0,   // every byte held is taken; the header needs more
    HR_RAW,        // no HTTP response: every byte held is the body
    HR_TOOLONG,    // the headers pass HTTP_MAX_HEADER_BYTES
    HR_COOKIE,     // a Set-Cookie value at [cookiefrom, +cookielen): call again for the rest
    HR_MALFORMED,  // the status line is not "HTTP/", a version, a space, three digits,
                   // then a space or its end
    HR_INTERIM,    // a complete 100 header of `length` bytes
    HR_BADLENGTH,  // a final, not chunked header whose Content-Length is unusable
    HR_FINAL,      // a final header of `length` bytes; the fields say what it holds
};

// One response's header, and any 100 headers before it; HTTPPARSE_Begin
// sets it up. Only the parser writes it, and the caller (the connection's
// worker) reads the fields the results name.
struct HttpHeader {
    HttpHeaderState state;    // where it stands
    HttpHeaderResult verdict; // the sticky result of HH_DONE and HH_FAILED
    uint32_t matched;         // bytes of "HTTP/" matched (HH_PREFIX)
    size_t scanned;           // bytes of this header searched for its end
    size_t length;            // the complete header's length, its empty line included
    size_t walk;              // start of the next line to read out (HH_FIELDS)
    size_t headerbytes;       // bytes of every complete header so far, this one included
    size_t statuslen;         // the status line's length, its line end left out

    // What the header says; complete with HR_INTERIM, HR_BADLENGTH and
    // HR_FINAL. Offsets count from the front of the bytes held.
    int code;                 // the status code (0 until a status line is read)
    size_t restfrom;          // the status line behind the code: the reason with
    size_t restlen;           // its leading space, for messages
    char reason[HTTP_MAX_WORD]; // the reason's first word
    int64_t contentlength;    // the last Content-Length; -1 for none or unusable
    bool lengthbad;           // a Content-Length was unusable or differed from another
    bool chunked;             // Transfer-Encoding names chunked
    bool gzip;                // Content-Encoding names gzip
    bool locationfits;        // the Location had at most HTTP_MAX_LOCATION characters
    char contenttype[HTTP_MAX_WORD];      // first word of the last Content-Type, or ""
    char retryafter[HTTP_MAX_WORD];       // the last Retry-After, trailing blanks cut (a
                                          // longer one cut too), or ""
    char location[HTTP_MAX_LOCATION + 1]; // the last Location, trailing blanks cut, bytes
                                          // outside the URL set as %XX; or ""
    size_t cookiefrom;        // the value of the HR_COOKIE just returned
    size_t cookielen;

    // For going on with a cut body (httprange.h); complete with HR_FINAL.
    char validator[HTTP_MAX_VALIDATOR + 1]; // a strong ETag, else Last-Modified; "" for none
    bool hasrange;            // the last Content-Range parsed (range holds it)
    HttpContentRange range;
    size_t etagfrom, etaglen; // the last ETag's value in the bytes held (while read out)
    size_t datefrom, datelen; // the last Last-Modified's value, likewise
};

// Sets p up for a reply's first byte.
void HTTPPARSE_Begin(HttpHeader *p) noexcept;

// Takes the bytes held, [held, held + len): the header's bytes from its
// first one on, and any bytes behind them. The bytes given before must still
// be at the front, unchanged; only those behind `scanned` are searched. Returns what they
// came to (see HttpHeaderResult); the record keeps its place, so a call with
// more bytes, or an HR_COOKIE followed by another call, goes on from there.
// After HR_INTERIM the record is set up for the next header, which the
// caller must pass from its first byte on: it drops the interim header's
// `length` bytes from the front first. HR_RAW, HR_TOOLONG, HR_MALFORMED,
// HR_BADLENGTH and HR_FINAL are returned again by every later call. Nothing
// but the record is written; the bytes are only read.
HttpHeaderResult HTTPPARSE_Feed(HttpHeader *p, const char *held, size_t len) noexcept;

#endif
