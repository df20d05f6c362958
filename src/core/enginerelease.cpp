// The release file's format, its signature and the rules over its fields.
#include "enginerelease.h"

#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::string_view FIRST_LINE = "vyr-engine-release 1";
constexpr size_t SIG_BYTES = 64;
// Text lengths of the padded base64: 64 bytes give (64 + 2) / 3 * 4 = 88 characters, the last two
// "=", and 32 bytes give 44, the last one "=".
constexpr size_t SIG_BASE64 = 88;
constexpr size_t KEY_BASE64 = 44;

// The value 0 to 63 of one base64 digit, or -1. "=" gives -1 too, so padding passes only where
// Release_DecodeBase64 expects it.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// True for an empty text as well, so callers test the length themselves. Capitals are refused,
// which lets ids and digests be compared as plain text.
bool IsLowerHex(std::string_view text)
{
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Decimal without sign or leading zero, 1 to 2^63-1.
bool ParsePositive(std::string_view text, int64_t *out)
{
    // Refusing a leading zero refuses 0 itself. At most 19 digits keep the sum below 10^19, under
    // 2^64, so v cannot wrap before the INT64_MAX test.
    if (text.empty() || text[0] == '0' || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > uint64_t(INT64_MAX))
        return false;
    *out = int64_t(v);
    return true;
}

// Strict UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF), and
// no control character: a line is one printable text.
bool IsCleanText(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            i++;
            continue;
        }
        int extra;
        uint32_t cp, least;
        // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are
        // continuation bytes; both fall through to the refusal.
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1, cp = c & 0x1f, least = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2, cp = c & 0x0f, least = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // The lead byte and its extra bytes must all be left in text, or the loop below would read
        // past the end.
        if (text.size() - i <= size_t(extra))
            return false;
        for (int k = 1; k <= extra; k++) {
            unsigned char n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (n & 0x3f);
        }
        // Catches what the lead byte alone lets through: E0 80 80 gives 0, below 0x800; ED A0 80
        // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        if (cp >= 0x80 && cp < 0xa0) // C1 controls
            return false;
        i += size_t(extra) + 1;
    }
    return true;
}

// Splits off the next word of a field line (single spaces between words).
std::string_view NextWord(std::string_view *rest)
{
    // With no space left, sp is npos: the word is all of the rest, and rest becomes empty. Callers
    // loop or test on that emptiness, so a trailing space would go unnoticed here; Release_Parse
    // refuses one in a field line beforehand.
    size_t sp = rest->find(' ');
    std::string_view word = rest->substr(0, sp);
    *rest = sp == std::string_view::npos ? std::string_view() : rest->substr(sp + 1);
    return word;
}

bool Verify(const ReleaseKey &key, std::string_view signedbytes, const unsigned char *sig)
{
    // Ed25519 hashes the message itself, so the digest type below stays null and the whole text
    // goes through the one-shot EVP_DigestVerify. That call returns 1 only for a match and 0 or
    // less otherwise, hence the comparison with 1.
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw, sizeof key.raw);
    if (!pkey)
        return false;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, sig, SIG_BYTES,
                               reinterpret_cast<const unsigned char *>(signedbytes.data()),
                               signedbytes.size()) == 1;
    // Both free calls accept null, so a failed EVP_MD_CTX_new needs no path of its own.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return ok;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d)
{
    // Years are counted from March, which puts the leap day at the end of the year. For
    // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// One engine line's words behind "engine".
bool ParseEngine(std::string_view rest, ReleaseFile *out)
{
    std::string_view arch = NextWord(&rest);
    int a;
    if (arch == "x86_64")
        a = RA_X86_64;
    else if (arch == "i386")
        a = RA_I386;
    else
        return false;
    ReleaseEngine &e = out->engines[a];
    // A second line for the same architecture is refused rather than replacing the first.
    if (e.present)
        return false;
    int64_t size;
    if (!ParsePositive(NextWord(&rest), &size))
        return false;
    std::string_view sha = NextWord(&rest);
    // The rest must not be empty here: an engine line needs at least one URL.
    if (sha.size() != 64 || !IsLowerHex(sha) || rest.empty())
        return false;
    e.size = uint64_t(size);
    std::memcpy(e.sha256, sha.data(), 64);
    e.sha256[64] = 0;
    e.urlcount = 0;
    while (!rest.empty()) {
        if (e.urlcount == RELEASE_MAX_URLS)
            return false;
        std::string_view url = NextWord(&rest);
        if (url.size() > 1023)
            return false;
        e.urls[e.urlcount++] = url;
    }
    // Set last, so an engine marked present has all its fields. A line refused halfway may leave
    // the others partly filled, and Release_Parse then refuses the file.
    e.present = true;
    return true;
}

} // namespace

ReleaseArch Release_ThisArch() noexcept
{
#if defined(__x86_64__)
    return RA_X86_64;
#elif defined(__i386__)
    return RA_I386;
#else
    // This value is one past the end of ReleaseFile::engines. Release_Check refuses it, so index
    // by architecture only after that check has passed.
    return RA_COUNT;
#endif
}

const char *Release_ArchName(ReleaseArch arch) noexcept
{
    return arch == RA_X86_64 ? "x86_64" : arch == RA_I386 ? "i386" : "unknown";
}

bool Release_DecodeBase64(std::string_view text, unsigned char *out, size_t size) noexcept
{
    // The number of "=" expected: 1 for 32 bytes, 2 for 64. The exact length test that follows
    // also bounds the writes to out, which may be partly written when a later character is
    // refused.
    size_t pad = (3 - size % 3) % 3;
    if (text.size() != (size + 2) / 3 * 4)
        return false;
    size_t n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (i >= text.size() - pad) {
            if (text[i] != '=')
                return false;
            continue;
        }
        int b = Base64Value(text[i]);
        if (b < 0)
            return false;
        // acc holds only the bits not yet written out, fewer than 8 after each byte. For 32 bytes,
        // 43 digits carry 258 bits, and the 2 left over must be zero at the end.
        acc = (acc << 6) | uint32_t(b);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<unsigned char>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // The bits under the padding are zero, so each value has one text.
    return n == size && acc == 0;
}

void Release_KeyId(const unsigned char raw[32], char id[RELEASE_KEYID_DIGITS + 1]) noexcept
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(raw, 32, digest, &len, EVP_sha256(), nullptr);
    // Each call writes two digits and a NUL, and the next call overwrites that NUL.
    for (int i = 0; i < RELEASE_KEYID_DIGITS / 2; i++)
        std::snprintf(id + 2 * i, 3, "%02x", digest[i]);
    id[RELEASE_KEYID_DIGITS] = 0;
}

int Release_ParseKeys(std::string_view text, ReleaseKey *keys, int max) noexcept
{
    int count = 0;
    // Kept apart from text being empty, so that a trailing ";" still asks for one more key. That
    // key is empty, fails the length test and makes the whole list -1.
    bool more = !text.empty();
    while (more) {
        size_t semi = text.find(';');
        std::string_view one = text.substr(0, semi);
        more = semi != std::string_view::npos;
        text = more ? text.substr(semi + 1) : std::string_view();
        // The count is tested first, so keys[max] is never touched. On -1 the keys before the bad
        // one are already written, and the caller must ignore them.
        if (count == max || one.size() != KEY_BASE64 ||
            !Release_DecodeBase64(one, keys[count].raw, sizeof keys[count].raw))
            return -1;
        Release_KeyId(keys[count].raw, keys[count].id);
        count++;
    }
    return count;
}

bool Release_ParseTime(std::string_view t, int64_t *out) noexcept
{
    // YYYY-MM-DDTHH:MM:SSZ
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != sizeof shape - 1)
        return false;
    // Each position is matched against the shape first, so num below sees digits only.
    for (size_t i = 0; i < t.size(); i++) {
        if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i])
            return false;
    }
    auto num = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; i++)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is tested before it indexes mdays. 2000-02-29 passes and 2100-02-29 does not; a
    // leap second, written as 60, is refused.
    if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] + (mo == 2 && leap) || h > 23 ||
        mi > 59 || s > 59)
        return false;
    *out = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

ReleaseVerdict Release_Parse(std::string_view bytes, const ReleaseKey *keys, int count,
                             ReleaseFile *out, int *line) noexcept
{
    *line = 0;
    *out = ReleaseFile{};
    if (bytes.size() > RELEASE_MAX_BYTES)
        return RV_TOO_LARGE;
    // The lines, each ended by its LF; the signature's is the last.
    size_t sigstart = std::string_view::npos;
    int sigline = 0, lines = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t lf = bytes.find('\n', at);
        lines++;
        if (lf == std::string_view::npos) {
            *line = lines;
            return RV_MALFORMED;
        }
        if (sigstart == std::string_view::npos && bytes.substr(at, 10) == "signature ") {
            sigstart = at;
            sigline = lines;
        }
        at = lf + 1;
    }
    if (sigstart == std::string_view::npos || sigline != lines) {
        *line = sigstart == std::string_view::npos ? lines : sigline + 1;
        return RV_MALFORMED;
    }
    // 10 is the length of "signature " and 11 adds the final LF. The scan above found both, so the
    // subtraction cannot go below zero.
    std::string_view sigtext = bytes.substr(sigstart + 10, bytes.size() - sigstart - 11);
    std::string_view keyid = NextWord(&sigtext);
    unsigned char sig[SIG_BYTES];
    if (keyid.size() != RELEASE_KEYID_DIGITS || !IsLowerHex(keyid) || sigtext.size() != SIG_BASE64 ||
        !Release_DecodeBase64(sigtext, sig, sizeof sig)) {
        *line = sigline;
        return RV_MALFORMED;
    }
    const ReleaseKey *key = nullptr;
    // The id only selects a key; whether the file is accepted rests on the signature check with
    // that key.
    for (int i = 0; i < count && !key; i++)
        if (keyid == keys[i].id)
            key = &keys[i];
    if (!key)
        return RV_UNKNOWN_KEY;
    // The signed bytes are everything before the signature line, the last LF included, so any
    // changed byte there breaks the signature.
    std::string_view body = bytes.substr(0, sigstart);
    if (!Verify(*key, body, sig))
        return RV_BAD_SIGNATURE;
    std::memcpy(out->keyid, key->id, sizeof out->keyid);

    // Only now is what the file says believed.
    bool haveversion = false, haveexpires = false;
    int n = 0;
    for (size_t at = 0; at < body.size();) {
        // Always found: the first pass refused a file with a line lacking its LF.
        size_t lf = body.find('\n', at);
        std::string_view text = body.substr(at, lf - at);
        at = lf + 1;
        *line = ++n;
        if (n == 1) {
            if (text != FIRST_LINE)
                return RV_MALFORMED;
            continue;
        }
        // With single inner spaces and none at the ends, NextWord yields no empty word.
        // IsCleanText also refuses a carriage return, so CRLF line ends do not pass.
        if (text.empty() || text.front() == ' ' || text.back() == ' ' ||
            text.find("  ") != std::string_view::npos || !IsCleanText(text))
            return RV_MALFORMED;
        std::string_view rest = text;
        std::string_view name = NextWord(&rest);
        if (name == "version") {
            // The whole rest is the number: "version 7 8" fails on its space.
            if (haveversion || !ParsePositive(rest, &out->version))
                return RV_MALFORMED;
            haveversion = true;
        } else if (name == "expires") {
            if (haveexpires || !Release_ParseTime(rest, &out->expires))
                return RV_MALFORMED;
            haveexpires = true;
        } else if (name == "engine") {
            if (!ParseEngine(rest, out))
                return RV_MALFORMED;
        }
        // Any other field is signed like the rest and left for later formats.
    }
    // The signature was the first line, so there was no body to read.
    if (n == 0) {
        *line = 1;
        return RV_MALFORMED;
    }
    // One engine of either architecture is enough here; lacking the one for this build is
    // Release_Check's verdict.
    if (!haveversion || !haveexpires || (!out->engines[RA_X86_64].present && !out->engines[RA_I386].present)) {
        // A required field is missing: the signature's line is where it ended.
        *line = sigline;
        return RV_MALFORMED;
    }
    *line = 0;
    return RV_OK;
}

ReleaseVerdict Release_Check(const ReleaseFile &release, int64_t now, int64_t seen,
                             ReleaseArch arch) noexcept
{
    // An equal version passes, so the same release can be fetched again: with 7 seen, 7 is
    // accepted and 6 refused. A file both older and expired is reported as a rollback.
    if (release.version < seen)
        return RV_ROLLBACK;
    // A release is already expired in the very second it names.
    if (release.expires <= now)
        return RV_EXPIRED;
    if (arch >= RA_COUNT || !release.engines[arch].present)
        return RV_NO_ENGINE;
    return RV_OK;
}

void Release_Reason(ReleaseVerdict verdict, int line, int64_t seen, int64_t version, char *out,
                    size_t size) noexcept
{
    // A verdict added to the enum needs a case here: without one, out stays unwritten, and
    // TakeRelease logs it as the reason.
    switch (verdict) {
    case RV_OK:
        std::snprintf(out, size, "verified");
        break;
    case RV_TOO_LARGE:
        std::snprintf(out, size, "too large");
        break;
    case RV_MALFORMED:
        std::snprintf(out, size, "malformed line %d", line);
        break;
    case RV_UNKNOWN_KEY:
        std::snprintf(out, size, "unknown key");
        break;
    case RV_BAD_SIGNATURE:
        std::snprintf(out, size, "bad signature");
        break;
    case RV_EXPIRED:
        std::snprintf(out, size, "expired");
        break;
    case RV_ROLLBACK:
        std::snprintf(out, size, "rollback from %" PRId64 " to %" PRId64, seen, version);
        break;
    case RV_NO_ENGINE:
        std::snprintf(out, size, "no engine for this architecture");
        break;
    }
}
