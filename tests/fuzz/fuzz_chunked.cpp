// Feeds the chunked decoder arbitrary bytes in arbitrary splits and compares
// what it decodes, where it stops and why it fails with a model that reads
// the whole input at once by position, with no state carried between calls.
//
// Input: two control bytes, then the body. The first is the seed of the
// split (0: one piece, 1: byte by byte, else pieces of 1 to 64 bytes, or
// with bit 7 of 1 to 4096). The second sets the header bytes the trailer
// counts on from: below 128, that many under HTTP_MAX_HEADER_BYTES; else
// that less 128.
#include "httpchunked.h"
#include "httpparse.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Outcome {
    HttpChunkResult result = CR_MORE;
    HttpChunkError error = CE_NONE;
    std::string body;       // the data bytes decoded (not compared on failure)
    bool closedcomplete = false; // a close here leaves a complete body
};

int Hex(unsigned char c)
{
    const char *digits = "0123456789abcdefABCDEF";
    const char *at = c ? std::strchr(digits, c) : nullptr;
    if (!at)
        return -1;
    int k = static_cast<int>(at - digits);
    return k < 16 ? k : k - 6;
}

// The rules, read off the whole input by position: a size line is
// hexadecimal digits (one at least; before each further digit the size must
// fit 28 bits, and the digits count towards HTTP_MAX_CHUNK_LINE), then
// either an LF, or any other byte and everything up to an LF, all of which
// with the digits must fit HTTP_MAX_CHUNK_LINE (checked once a byte behind
// that other one has come). A size above 0 brings that
// many data bytes and then LF or CR LF; size 0 brings trailer lines up to an
// empty one (LF or CR LF). Each trailer line counts its bytes and one more
// against the header limit, the empty line its own bytes; bytes behind the
// empty line are not read. Padding (digits past the eighth, each held against
// the bound as it comes; the bytes behind the digits before the LF, less a
// CR right before it, held against it at the LF) may come to the data so far
// and HTTP_CHUNK_PADDING_ALLOWANCE.
Outcome Model(std::string_view in, size_t headerbytes)
{
    Outcome o;
    size_t n = in.size(), i = 0;
    uint64_t padding = 0;
    auto padded = [&](uint64_t more) {
        padding += more;
        return padding > o.body.size() + HTTP_CHUNK_PADDING_ALLOWANCE;
    };
    auto fail = [&](HttpChunkError e) {
        o.result = CR_FAILED;
        o.error = e;
        return o;
    };
    for (;;) {
        if (i == n)
            return o;
        if (Hex(static_cast<unsigned char>(in[i])) < 0)
            return fail(CE_NOSIZE);
        uint64_t size = 0;
        size_t j = i;
        for (; j < n && Hex(static_cast<unsigned char>(in[j])) >= 0; j++) {
            if (j > i && size > 0x0FFFFFFFu)
                return fail(CE_SIZE32);
            size = size * 16 + uint64_t(Hex(static_cast<unsigned char>(in[j])));
            if (j - i + 1 > HTTP_MAX_CHUNK_LINE)
                return fail(CE_LINELONG);
            if (j - i + 1 > HTTP_CHUNK_SIZE_DIGITS && padded(1))
                return fail(CE_PADDING);
        }
        if (j == n)
            return o;
        if (in[j] == '\n') {
            j++;
        } else {
            size_t line = j - i + 1; // the digits and the byte that ends them
            size_t nl = in.find('\n', j + 1);
            size_t take = (nl == std::string_view::npos ? n : nl + 1) - (j + 1);
            if (take > 0 && line + take > HTTP_MAX_CHUNK_LINE)
                return fail(CE_LINELONG);
            if (nl == std::string_view::npos)
                return o;
            if (padded(nl - j - (in[nl - 1] == '\r' ? 1 : 0)))
                return fail(CE_PADDING);
            j = nl + 1;
        }
        i = j;
        if (size == 0)
            break;
        if (n - i < size) {
            o.body.append(in.substr(i));
            return o;
        }
        o.body.append(in.substr(i, size));
        i += size;
        if (i == n)
            return o;
        if (in[i] == '\r') {
            if (++i == n)
                return o;
        }
        if (in[i] != '\n')
            return fail(CE_NOLINEEND);
        i++;
    }
    // The trailer.
    size_t counted = headerbytes;
    for (;;) {
        o.closedcomplete = true;
        if (i == n)
            return o;
        size_t from = i;
        if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n')
            i += 2;
        else if (in[i] == '\n')
            i += 1;
        if (i > from) { // the empty line
            if (counted + (i - from) > HTTP_MAX_HEADER_BYTES)
                return fail(CE_TRAILERLONG);
            o.result = CR_END;
            return o;
        }
        if (in[i] == '\r' && i + 1 == n) { // a CR alone so far
            if (counted + 1 > HTTP_MAX_HEADER_BYTES)
                return fail(CE_TRAILERLONG);
            return o;
        }
        size_t nl = in.find('\n', i);
        size_t end = nl == std::string_view::npos ? n : nl + 1;
        counted += end - i + 1;
        if (counted > HTTP_MAX_HEADER_BYTES)
            return fail(CE_TRAILERLONG);
        if (nl == std::string_view::npos)
            return o;
        i = end;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t seed = data[0];
    size_t headerbytes = data[1] < 128 ? HTTP_MAX_HEADER_BYTES - data[1] : size_t(data[1] - 128);
    std::string_view in(reinterpret_cast<const char *>(data + 2), size - 2);

    HttpChunked d;
    HTTPCHUNKED_Begin(&d, headerbytes);
    Outcome got;
    uint32_t rng = seed * 2654435761u + 1;
    for (size_t at = 0; at < in.size() || at == 0;) {
        size_t len = in.size() - at;
        if (seed == 1) {
            len = len ? 1 : 0;
        } else if (seed != 0) {
            rng = rng * 1103515245u + 12345u;
            size_t most = seed & 0x80 ? 4096 : 64;
            len = std::min<size_t>(len, 1 + (rng >> 16) % most);
        }
        // An exact copy, so a read or write outside the range is caught.
        char *bytes = static_cast<char *>(std::malloc(len ? len : 1));
        std::memcpy(bytes, in.data() + at, len);
        size_t decoded = SIZE_MAX;
        HttpChunkResult r = HTTPCHUNKED_Decode(&d, bytes, len, &decoded);
        if (decoded > len)
            abort();
        if (got.result != CR_MORE && (r != got.result || decoded != 0))
            abort(); // an end or a failure is final and decodes nothing more
        if (r != CR_FAILED)
            got.body.append(bytes, decoded);
        got.result = r;
        std::free(bytes);
        at += len;
        if (len == 0)
            break;
    }
    got.error = d.error;
    got.closedcomplete = HTTPCHUNKED_Complete(&d, true);

    Outcome want = Model(in, headerbytes);
    if (got.result != want.result)
        abort();
    if (want.result == CR_FAILED) {
        if (got.error != want.error || !*HTTPCHUNKED_ErrorText(got.error))
            abort();
        return 0;
    }
    if (got.error != CE_NONE || got.body != want.body)
        abort();
    if (got.closedcomplete != (want.result == CR_END || want.closedcomplete))
        abort();
    if (HTTPCHUNKED_Complete(&d, false) != (want.result == CR_END))
        abort();
    return 0;
}
