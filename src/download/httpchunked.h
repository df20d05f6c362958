// The chunked body decoder: size lines, data and the trailer, decoded in
// place in the bytes a connection has just received. Its state lives in its
// record, so it resumes at any byte and reads nothing of an earlier call
// again. It touches nothing but the record and the bytes it is given.
//
// Leniency, on purpose: a bare LF ends a size line, a chunk's data and a
// trailer line as well as CR LF does; anything behind a size's digits up to
// the LF is an extension and ignored; upper- and lower-case hex digits and
// leading zeros are taken; trailer lines are skipped unread; bytes behind
// the final empty line are not body and are dropped. What is not needed to
// frame the data (extensions, digits past the eighth) is bounded by the
// body it frames, so framing cannot stand in for the body.
#ifndef HTTPCHUNKED_H
#define HTTPCHUNKED_H

#include <cstddef>
#include <cstdint>

// Longest chunk size line, extensions and line end included (but not an LF
// straight behind the digits): a server that never ends one must not keep
// the download reading. Sixteen hex digits and the usual extensions take a
// small part of it.
constexpr uint32_t HTTP_MAX_CHUNK_LINE = 4096;
// The size lines' padding in a body (extension bytes, line ends left out,
// and digits past the eighth, which a 32-bit size never needs) may come to
// the data bytes before it and this much more: one long size line passes,
// but a trickle of one-byte chunks with long extensions ends soon.
constexpr uint64_t HTTP_CHUNK_PADDING_ALLOWANCE = HTTP_MAX_CHUNK_LINE;
// Significant hex digits of the largest size, 0xFFFFFFFF.
constexpr uint32_t HTTP_CHUNK_SIZE_DIGITS = 8;

// Where the decoder stands.
enum HttpChunkState : int {
    CH_SIZESTART = 0, // a size line begins: a hexadecimal digit is due
    CH_SIZE,          // inside the size's digits
    CH_SIZEEXT,       // behind the digits, up to the LF (extensions ignored)
    CH_DATA,          // `remaining` data bytes are due
    CH_DATACR,        // the chunk's data is complete: CR LF or LF is due
    CH_DATALF,        // CR seen behind the data: LF is due
    CH_TRAILER,       // behind the size-0 chunk, at the start of a trailer line
    CH_TRAILERLINE,   // inside a trailer line, up to its LF
    CH_TRAILERLF,     // CR at the start of a line: LF ends the body
    CH_END,           // the final empty line came: the body is complete (sticky)
    CH_FAILED,        // the body broke a rule; `error` says which (sticky)
};

// Why a body failed.
enum HttpChunkError : int {
    CE_NONE = 0,     // no failure
    CE_NOSIZE,       // a size line does not begin with a hexadecimal digit
    CE_SIZE32,       // a size past 32 bits
    CE_LINELONG,     // a size line past HTTP_MAX_CHUNK_LINE
    CE_NOLINEEND,    // a chunk's data not followed by CR LF or LF
    CE_TRAILERLONG,  // the trailer takes the headers past HTTP_MAX_HEADER_BYTES
    CE_PADDING,      // the size lines' padding passes the data and its allowance
};

// What a call came to.
enum HttpChunkResult : int {
    CR_MORE = 0, // every byte given is taken; the body goes on
    CR_END,      // the final empty line came
    CR_FAILED,   // the body broke a rule (see error); nothing decoded counts
};

// One chunked body's decoding; HTTPCHUNKED_Begin sets it up. Only the
// decoder writes it, and the caller (the connection's worker) reads it.
struct HttpChunked {
    HttpChunkState state;  // where it stands
    HttpChunkError error;  // set with CH_FAILED
    uint32_t remaining;    // data bytes the current chunk still owes
    uint32_t line;         // bytes of the current size line so far
    uint64_t data;         // data bytes decoded so far
    uint64_t padding;      // padding of the size lines so far (HTTP_CHUNK_PADDING_ALLOWANCE)
    bool cr;               // the size line's last byte so far was a CR (CH_SIZEEXT)
    size_t headerbytes;    // header bytes so far, the trailer's included: each
                           // trailer line but the final empty one counts one
                           // byte more than it holds
};

// Sets d up for a body's first byte; headerbytes is what the response's
// headers took, which the trailer's bytes add to.
void HTTPCHUNKED_Begin(HttpChunked *d, size_t headerbytes) noexcept;

// Decodes [bytes, bytes + len), moving the data bytes to the front of that
// range (the framing is dropped), and stores their count in *decoded.
// Returns CR_MORE when all bytes are taken and the body goes on, CR_END when
// the final empty line came (bytes behind it are dropped), CR_FAILED when a
// rule is broken (the decoded bytes of this call are then not to be used).
// CR_END and CR_FAILED come back at every later call, with nothing decoded.
HttpChunkResult HTTPCHUNKED_Decode(HttpChunked *d, char *bytes, size_t len,
                                   size_t *decoded) noexcept;

// True when the body is complete: the final empty line came, or, once the
// connection has closed (closed set), the size-0 chunk did and only the
// trailer is cut.
bool HTTPCHUNKED_Complete(const HttpChunked *d, bool closed) noexcept;

// The text for a failure, e.g. "chunk size past 32 bits"; "" for CE_NONE.
const char *HTTPCHUNKED_ErrorText(HttpChunkError error) noexcept;

#endif
