// Feeds the response header's parser arbitrary bytes in arbitrary splits,
// held the way the connection holds them (interim headers dropped from the
// front, every cookie handed on), and compares the outcome with a model that
// reads the whole input at once with searches and splits.
//
// Input: two control bytes, then the server's bytes. The first is the seed
// of the split (0: one piece, 1: byte by byte, else pieces of 1 to 64
// bytes). The second, when not 0, puts a 100 header in front that leaves
// 4 times its value of bytes below HTTP_MAX_HEADER_BYTES, so the limit is
// within reach of short inputs.
#include "httpparse.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    HttpHeaderResult result = HR_MORE;
    std::vector<std::string> cookies;
    int interims = 0;
    // For HR_FINAL and HR_BADLENGTH:
    int code = 0;
    int64_t contentlength = -1;
    bool chunked = false, gzip = false, locationfits = true;
    std::string contenttype, location, reason, rest;
    size_t headerbytes = 0;
    std::string behind; // the bytes behind the final header

    bool operator==(const Outcome &) const = default;
};

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        if (Lower(s[i]) != Lower(prefix[i]))
            return false;
    }
    return true;
}

// The first word: behind bytes 1 to 32, the bytes 33 to 127; cut to most.
std::string FirstWord(std::string_view v, size_t most, bool *fits)
{
    size_t i = 0;
    while (i < v.size() && v[i] >= 1 && v[i] <= 32)
        i++;
    size_t j = i;
    while (j < v.size() && static_cast<unsigned char>(v[j]) > 32 &&
           static_cast<unsigned char>(v[j]) <= 127)
        j++;
    *fits = j - i <= most;
    return std::string(v.substr(i, std::min(j - i, most)));
}

// A Location: trailing spaces and tabs dropped, every byte but 33 to 126
// (and '"', '<', '>', '`') as "%XX" in capitals; fits when at most most,
// else it holds the whole bytes that fit.
std::string Location(std::string_view v, size_t most, bool *fits)
{
    v = v.substr(0, v.find_last_not_of(" \t") + 1);
    std::string out;
    *fits = true;
    for (char c : v) {
        unsigned char ch = static_cast<unsigned char>(c);
        char piece[4] = {c, 0};
        if (ch <= 32 || ch >= 127 || std::strchr("\"<>`", c) != nullptr)
            std::snprintf(piece, sizeof piece, "%%%02X", ch);
        if (out.size() + std::strlen(piece) > most) {
            *fits = false;
            break;
        }
        out += piece;
    }
    return out;
}

// Digits between optional spaces and tabs, at most 4611686018427387909
// (the reader takes a digit only while the number so far is at most
// 2^62 / 10); -1 for anything else.
int64_t Length(std::string_view v)
{
    size_t a = v.find_first_not_of(" \t");
    if (a == std::string_view::npos)
        return -1;
    size_t b = v.find_last_not_of(" \t");
    std::string_view digits = v.substr(a, b - a + 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    size_t z = digits.find_first_not_of('0');
    digits = z == std::string_view::npos ? std::string_view("0") : digits.substr(z);
    if (digits.size() > 19)
        return -1;
    uint64_t n = std::strtoull(std::string(digits).c_str(), nullptr, 10);
    return n <= 4611686018427387909ull ? int64_t(n) : -1;
}

Outcome Model(std::string_view in)
{
    Outcome o;
    size_t headerbytes = 0;
    for (;;) {
        for (size_t i = 0; i < 5 && i < in.size(); i++) {
            if (Lower(in[i]) != "http/"[i]) {
                o.result = HR_RAW;
                return o;
            }
        }
        if (in.size() < 5)
            return o;
        size_t lflf = in.find("\n\n"), lfcrlf = in.find("\n\r\n");
        size_t end = lflf < lfcrlf ? lflf + 2 : lfcrlf == std::string_view::npos ? 0 : lfcrlf + 3;
        if (headerbytes + (end ? end : in.size()) > HTTP_MAX_HEADER_BYTES) {
            o.result = HR_TOOLONG;
            return o;
        }
        if (!end)
            return o;
        headerbytes += end;

        std::vector<std::string_view> lines;
        for (size_t at = 0; at < end;) {
            size_t nl = in.find('\n', at);
            std::string_view line = in.substr(at, nl - at);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines.push_back(line);
            at = nl + 1;
        }
        Outcome h;
        bool lengthbad = false;
        for (size_t k = 1; k < lines.size(); k++) {
            std::string_view line = lines[k];
            line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
            size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            // The name is all before the colon; the value begins behind blanks.
            std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            auto is = [&](std::string_view field) {
                return name.size() == field.size() && StartsWith(name, field);
            };
            bool fits = true;
            if (is("content-length")) {
                int64_t n = Length(value);
                lengthbad = lengthbad || n < 0 || (h.contentlength != -1 && h.contentlength != n);
                h.contentlength = n;
            } else if (is("content-type")) {
                h.contenttype = FirstWord(value, HTTP_MAX_WORD - 1, &fits);
            } else if (is("location")) {
                h.location = Location(value, HTTP_MAX_LOCATION, &h.locationfits);
            } else if (is("content-encoding")) {
                h.gzip = h.gzip || value.find("gzip") != std::string_view::npos;
            } else if (is("transfer-encoding")) {
                h.chunked = h.chunked || value.find("chunked") != std::string_view::npos;
            } else if (is("set-cookie")) {
                o.cookies.emplace_back(value);
            }
        }

        // "HTTP/", a version of digits and dots, a space, three digits, then
        // a space or the end.
        std::string_view status = lines[0];
        size_t v = status.find_first_not_of("0123456789.", 5);
        bool good = v != std::string_view::npos && v > 5 && status[v] == ' ' &&
                    status.size() >= v + 4 &&
                    status.substr(v + 1, 3).find_first_not_of("0123456789") == std::string_view::npos &&
                    (status.size() == v + 4 || status[v + 4] == ' ');
        if (!good) {
            o.result = HR_MALFORMED;
            return o;
        }
        int code = std::atoi(std::string(status.substr(v + 1, 3)).c_str());
        if (code == 100) {
            o.interims++;
            in.remove_prefix(end);
            continue;
        }
        h.code = code;
        h.rest = std::string(status.substr(v + 4));
        bool fits = true;
        h.reason = FirstWord(h.rest, HTTP_MAX_WORD - 1, &fits);
        h.headerbytes = headerbytes;
        h.cookies = o.cookies;
        h.interims = o.interims;
        if (h.chunked)
            h.contentlength = -1;
        if (!h.chunked && lengthbad) {
            h.result = HR_BADLENGTH;
        } else {
            h.result = HR_FINAL;
            h.behind = std::string(in.substr(end));
        }
        return h;
    }
}

// The connection's side, with the bytes held in a block of exactly their
// size, so a read past them is caught.
struct Driver {
    HttpHeader p;
    char *held = nullptr;
    size_t len = 0;
    Outcome o;

    Driver() { HTTPPARSE_Begin(&p); }
    ~Driver() { std::free(held); }
    void Give(const char *bytes, size_t n)
    {
        char *grown = static_cast<char *>(std::malloc(len + n ? len + n : 1));
        if (len)
            std::memcpy(grown, held, len);
        if (n)
            std::memcpy(grown + len, bytes, n);
        std::free(held);
        held = grown;
        len += n;
        for (;;) {
            size_t before = p.scanned;
            HttpHeaderResult r = HTTPPARSE_Feed(&p, held, len);
            if (p.scanned < before && r != HR_INTERIM)
                abort(); // it went back over bytes it had searched
            if (r == HR_COOKIE) {
                if (p.cookiefrom > len || p.cookielen > len - p.cookiefrom)
                    abort();
                o.cookies.emplace_back(held + p.cookiefrom, p.cookielen);
            } else if (r == HR_INTERIM) {
                if (p.length > len)
                    abort();
                o.interims++;
                std::memmove(held, held + p.length, len - p.length);
                len -= p.length;
            } else {
                o.result = r;
                return;
            }
        }
    }
    Outcome Result() const
    {
        Outcome out = o;
        if (o.result != HR_FINAL && o.result != HR_BADLENGTH)
            return out;
        if (p.length > len || p.restfrom + p.restlen > len || std::strlen(p.contenttype) >= HTTP_MAX_WORD)
            abort();
        out.code = p.code;
        out.contentlength = p.contentlength;
        out.chunked = p.chunked;
        out.gzip = p.gzip;
        out.locationfits = p.locationfits;
        out.contenttype = p.contenttype;
        out.location = p.location;
        out.reason = p.reason;
        out.rest = std::string(held + p.restfrom, p.restlen);
        out.headerbytes = p.headerbytes;
        if (o.result == HR_FINAL)
            out.behind = std::string(held + p.length, len - p.length);
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint8_t seed = data[0];
    std::string pad;
    if (data[1]) {
        const std::string head = "HTTP/1.1 100 Continue\r\nX-Pad: ";
        size_t total = HTTP_MAX_HEADER_BYTES - 4 * size_t(data[1]);
        pad = head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
    }
    const char *bytes = reinterpret_cast<const char *>(data + 2);
    size_t n = size - 2;

    Driver d;
    if (!pad.empty())
        d.Give(pad.data(), pad.size());
    uint32_t rng = seed * 2654435761u + 1;
    for (size_t at = 0; at < n;) {
        size_t len = n - at;
        if (seed == 1) {
            len = 1;
        } else if (seed != 0) {
            rng = rng * 1103515245u + 12345u;
            len = std::min<size_t>(len, 1 + (rng >> 16) % 64);
        }
        d.Give(bytes + at, len);
        at += len;
    }
    Outcome got = d.Result();
    Outcome want = Model(pad + std::string(bytes, n));
    if (!(got == want))
        abort();
    if (got.result != HR_MORE && HTTPPARSE_Feed(&d.p, d.held, d.len) != got.result)
        abort(); // every result but HR_MORE is final
    return 0;
}
