// The chunked body decoder: one pass over the bytes given, data moving
// towards the front (write position wr behind read position rd).
#include "httpchunked.h"

#include "httpparse.h"
#include "sys_number.h"

#include <cstring>

namespace {

// Indexed directly by HttpChunkError, so the entries must stand in the enumerators' order.
constexpr const char *ERROR_TEXTS[] = {
    "",                                        // CE_NONE
    "size line without a size",                // CE_NOSIZE
    "chunk size past 32 bits",                 // CE_SIZE32
    "size line too long",                      // CE_LINELONG
    "chunk data not followed by its line end", // CE_NOLINEEND
    "trailer too long",                        // CE_TRAILERLONG
    "chunk extensions longer than the body",   // CE_PADDING
};
// Checks the number of texts, not their order; CE_PADDING has to stay the last enumerator for it
// to hold.
static_assert(sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0] == CE_PADDING + 1);

HttpChunkResult Fail(HttpChunked *d, HttpChunkError error)
{
    // The state makes the failure stick: later calls return at once. *decoded is still the 0
    // stored on entry, even if data was already moved in this call.
    d->state = CH_FAILED;
    d->error = error;
    return CR_FAILED;
}

// Adds more bytes of padding; false when the padding so far passes the bound.
bool PaddingFits(HttpChunked *d, uint64_t more)
{
    // The sum is kept even when the answer is false. With no data yet, 4096 bytes of padding pass
    // and 4097 do not; a `more` of 0 only tests.
    d->padding += more;
    return d->padding <= d->data + HTTP_CHUNK_PADDING_ALLOWANCE;
}

} // namespace

void HTTPCHUNKED_Begin(HttpChunked *d, size_t headerbytes) noexcept
{
    d->state = CH_SIZESTART;
    d->error = CE_NONE;
    d->remaining = 0;
    d->line = 0;
    d->data = 0;
    d->padding = 0;
    d->cr = false;
    d->headerbytes = headerbytes;
}

HttpChunkResult HTTPCHUNKED_Decode(HttpChunked *d, char *bytes, size_t len,
                                   size_t *decoded) noexcept
{
    char *b = bytes;
    // wr never passes rd, since only data advances both and framing advances rd alone; so moving
    // data forward cannot overwrite unread bytes.
    size_t rd = 0, wr = 0;
    *decoded = 0;
    if (d->state == CH_FAILED)
        return CR_FAILED;
    while (rd < len) {
        switch (d->state) {
        case CH_SIZESTART: {
            int v = Sys_HexDigit(static_cast<unsigned char>(b[rd]));
            if (v < 0)
                return Fail(d, CE_NOSIZE);
            d->remaining = static_cast<uint32_t>(v);
            d->line = 1;
            d->state = CH_SIZE;
            rd++;
            break;
        }
        case CH_SIZE: {
            unsigned char ch = static_cast<unsigned char>(b[rd++]);
            int v = Sys_HexDigit(ch);
            if (v >= 0) {
                // Tested before multiplying: 0x0FFFFFFF with a digit F gives 0xFFFFFFFF, the
                // largest that fits, while 0x10000000 would lose its top digit. Leading zeros
                // leave the value 0 and never fail here.
                if (d->remaining > 0x0FFFFFFFu)
                    return Fail(d, CE_SIZE32);
                d->remaining = d->remaining * 16 + static_cast<uint32_t>(v);
                if (++d->line > HTTP_MAX_CHUNK_LINE)
                    return Fail(d, CE_LINELONG);
                // So far the line holds digits alone, so its length is the digit count:
                // "000000001A" has ten and adds 2 to the padding.
                if (d->line > HTTP_CHUNK_SIZE_DIGITS && !PaddingFits(d, 1))
                    return Fail(d, CE_PADDING);
            } else if (ch == '\n') {
                d->state = d->remaining ? CH_DATA : CH_TRAILER;
            } else {
                // The length limit can wait: the line still needs an LF, and CH_SIZEEXT tests the
                // limit on taking the next bytes.
                d->line++;
                // A CR is counted too, until the LF shows that it belonged to the line end:
                // "5\r\n" adds 1 here and CH_SIZEEXT takes it back.
                d->padding++;
                d->cr = ch == '\r';
                d->state = CH_SIZEEXT;
            }
            break;
        }
        case CH_SIZEEXT: {
            auto *nl = static_cast<char *>(std::memchr(b + rd, '\n', len - rd));
            size_t take = nl ? static_cast<size_t>(nl - (b + rd)) + 1 : len - rd;
            // Testing take alone first keeps the sum from wrapping, and the cast below from
            // cutting it.
            if (take > HTTP_MAX_CHUNK_LINE || d->line + take > HTTP_MAX_CHUNK_LINE)
                return Fail(d, CE_LINELONG);
            d->line += static_cast<uint32_t>(take);
            // The bytes before the LF pad the line, but for a CR right before
            // it; held against the bound once the line has ended, so where
            // the bytes are cut does not change which rule a line breaks.
            size_t before = nl ? take - 1 : take;
            d->padding += before;
            // With the LF first in these bytes, cr keeps its value from the bytes before, possibly
            // from an earlier call.
            if (before)
                d->cr = b[rd + before - 1] == '\r';
            rd += take;
            if (nl) {
                if (d->cr)
                    d->padding--;
                if (!PaddingFits(d, 0))
                    return Fail(d, CE_PADDING);
                // remaining still holds the whole size; 0 marks the last chunk.
                d->state = d->remaining ? CH_DATA : CH_TRAILER;
            }
            break;
        }
        case CH_DATA: {
            size_t n = len - rd;
            // A chunk may span calls: of 5 bytes due with 3 at hand, 3 are taken and remaining
            // stays 2 for the next call.
            if (n > d->remaining)
                n = d->remaining;
            // Nothing has to move until framing was dropped in this call; after that the ranges
            // can overlap, hence memmove.
            if (wr != rd)
                std::memmove(b + wr, b + rd, n);
            wr += n;
            rd += n;
            d->data += n;
            d->remaining -= static_cast<uint32_t>(n);
            if (!d->remaining)
                d->state = CH_DATACR;
            break;
        }
        case CH_DATACR:
        case CH_DATALF: {
            char ch = b[rd++];
            if (ch == '\n')
                d->state = CH_SIZESTART;
            else if (ch == '\r' && d->state == CH_DATACR)
                d->state = CH_DATALF;
            else
                return Fail(d, CE_NOLINEEND);
            break;
        }
        case CH_TRAILER:
        case CH_TRAILERLF: {
            // The line's first byte is counted here and again with its line.
            char ch = b[rd];
            if (ch == '\n') {
                d->state = CH_END;
                rd++;
            } else if (ch == '\r' && d->state == CH_TRAILER) {
                d->state = CH_TRAILERLF;
                rd++;
            } else {
                // The byte is left for CH_TRAILERLINE, which takes at least one, so the loop still
                // advances. A CR not followed by LF thus merely begins an ordinary trailer line.
                d->state = CH_TRAILERLINE;
            }
            if (++d->headerbytes > HTTP_MAX_HEADER_BYTES)
                return Fail(d, CE_TRAILERLONG);
            break;
        }
        case CH_TRAILERLINE: {
            auto *nl = static_cast<char *>(std::memchr(b + rd, '\n', len - rd));
            size_t take = nl ? static_cast<size_t>(nl - (b + rd)) + 1 : len - rd;
            d->headerbytes += take;
            if (d->headerbytes > HTTP_MAX_HEADER_BYTES)
                return Fail(d, CE_TRAILERLONG);
            rd += take;
            if (nl)
                d->state = CH_TRAILER;
            break;
        }
        case CH_END:
            rd = len; // nothing behind the final empty line is body
            break;
        case CH_FAILED:
            return CR_FAILED;
        }
    }
    *decoded = wr;
    return d->state == CH_END ? CR_END : CR_MORE;
}

bool HTTPCHUNKED_Complete(const HttpChunked *d, bool closed) noexcept
{
    // A close in the data or between chunks is not enough: the trailer states are reached only
    // through a size of 0, when all data has been decoded.
    return d->state == CH_END ||
           (closed && (d->state == CH_TRAILER || d->state == CH_TRAILERLINE ||
                       d->state == CH_TRAILERLF));
}

const char *HTTPCHUNKED_ErrorText(HttpChunkError error) noexcept
{
    // The range test keeps a value outside the enumerators from indexing past the table.
    return error >= CE_NONE && error <= CE_PADDING ? ERROR_TEXTS[error] : "";
}
