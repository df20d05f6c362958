// The release file's parser (Release_Parse) against a small model that reads
// the format with regular expressions, line by line.
//
// Input: one byte, then the body. Bit 0 of the first byte set: the body is
// signed with the target's fixed key (Ed25519 signatures are deterministic)
// and its signature line appended, so the fuzzer reaches the fields; the
// verdict, the line named and every field must be the model's. Bit 0 clear:
// the bytes are the whole file, and only a file whose signature is the one
// the fixed key makes for what comes before it may verify.
#include "enginerelease.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

namespace {

// Holds the one key pair of the target. The constructor derives it from a constant seed, so each
// run signs a given body with the same bytes and a saved input replays alike. `key` is the public
// half that the parser is told to trust.
struct Signer {
    Signer()
    {
        unsigned char seed[32];
        std::memset(seed, 0x42, sizeof seed);
        pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        size_t len = sizeof key.raw;
        if (!pkey || EVP_PKEY_get_raw_public_key(pkey, key.raw, &len) != 1)
            abort();
        // The id is computed from the public key; it is the text that names the key in the
        // signature line, 16 characters as the checks below count them.
        Release_KeyId(key.raw, key.id);
    }
    std::string Signature(const std::string &body) const
    {
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // Ed25519 hashes the message itself, so no digest may be named here, and the whole body
        // must go through the one-shot EVP_DigestSign.
        if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) != 1 ||
            EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char *>(body.data()),
                           body.size()) != 1)
            abort();
        EVP_MD_CTX_free(md);
        // Base64 turns 64 bytes into 22 groups of 4 characters, 88 in all; the 89th byte takes the
        // terminating NUL that EVP_EncodeBlock writes.
        unsigned char text[89];
        EVP_EncodeBlock(text, sig, 64);
        return std::string(reinterpret_cast<char *>(text), 88);
    }
    EVP_PKEY *pkey;
    ReleaseKey key;
};

const Signer &TheSigner()
{
    static const Signer signer;
    return signer;
}

struct Model {
    ReleaseVerdict verdict = RV_OK;
    int line = 0;
    int64_t version = 0, expires = 0;
    bool present[RA_COUNT] = {};
    uint64_t size[RA_COUNT] = {};
    std::string sha[RA_COUNT];
    std::vector<std::string> urls[RA_COUNT];
};

// Compares as text, which matches numeric order only for equal lengths without leading zeros; the
// callers' expressions ensure that. 9223372036854775807 passes and 9223372036854775808 does not,
// so std::stoll cannot throw.
bool FitsInt64(const std::string &digits)
{
    return digits.size() < 19 || (digits.size() == 19 && digits <= "9223372036854775807");
}

bool ModelTime(const std::string &text, int64_t *out)
{
    static const std::regex re(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z$)");
    std::smatch m;
    if (!std::regex_match(text, m, re))
        return false;
    struct tm tm {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    // timegm normalises its argument in place, so it gets a copy to compare with the fields as
    // written. 2023-02-30 comes back as March 2 and is refused; a second of 60 rolls into the next
    // minute and is refused too.
    struct tm back = tm;
    time_t t = timegm(&back);
    // A date or time out of range comes back normalised into another one.
    if (back.tm_year != tm.tm_year || back.tm_mon != tm.tm_mon || back.tm_mday != tm.tm_mday ||
        back.tm_hour != tm.tm_hour || back.tm_min != tm.tm_min || back.tm_sec != tm.tm_sec)
        return false;
    *out = int64_t(t);
    return true;
}

// The model of a body that was signed with the key the parser trusts.
Model ModelSigned(const std::string &body)
{
    // Words are parted by single spaces: an empty line, a leading or trailing space, or two spaces
    // in a row fail.
    static const std::regex words(R"(^[^ ]+( [^ ]+)*$)");
    // Well-formed UTF-8 without control characters: overlong forms, surrogates (ed a0 and up),
    // values above U+10FFFF, DEL and the C1 range (c2 80 to c2 9f) do not match.
    static const std::regex utf8("^(?:[\\x20-\\x7e]|\\xc2[\\xa0-\\xbf]|[\\xc3-\\xdf][\\x80-\\xbf]|"
                                 "\\xe0[\\xa0-\\xbf][\\x80-\\xbf]|[\\xe1-\\xec][\\x80-\\xbf]{2}|"
                                 "[\\xee-\\xef][\\x80-\\xbf]{2}|\\xed[\\x80-\\x9f][\\x80-\\xbf]|"
                                 "\\xf0[\\x90-\\xbf][\\x80-\\xbf]{2}|[\\xf1-\\xf3][\\x80-\\xbf]{3}|"
                                 "\\xf4[\\x80-\\x8f][\\x80-\\xbf]{2})*$");
    static const std::regex version(R"(^version ([1-9][0-9]{0,18})$)");
    static const std::regex engine(R"(^engine (x86_64|i386) ([1-9][0-9]{0,18}) ([0-9a-f]{64})((?: [^ ]+)+)$)");
    Model m;
    std::vector<std::string> lines;
    size_t at = 0;
    // Only lines ended by a line feed are collected; `at` stays at the start of an unended tail,
    // which the test below relies on.
    while (at < body.size()) {
        size_t lf = body.find('\n', at);
        if (lf == std::string::npos)
            break;
        lines.push_back(body.substr(at, lf - at));
        at = lf + 1;
    }
    const int sigline = int(lines.size()) + 1;
    if (at < body.size()) {
        // The signature line is glued to the unended last line.
        m.verdict = RV_MALFORMED;
        m.line = sigline;
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].compare(0, 10, "signature ") == 0) {
                m.line = int(i) + 2;
                break;
            }
        return m;
    }
    // This scan runs before any field is read, so a stray signature line decides the result even
    // when an earlier line is malformed.
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].compare(0, 10, "signature ") == 0) {
            m.verdict = RV_MALFORMED;
            m.line = int(i) + 2;
            return m;
        }
    bool haveversion = false, haveexpires = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &l = lines[i];
        // Set in advance, so that every early return in this loop blames the current line, counted
        // from 1.
        m.verdict = RV_MALFORMED;
        m.line = int(i) + 1;
        if (i == 0) {
            if (l != "vyr-engine-release 1")
                return m;
            continue;
        }
        // Applies to lines with unknown names as well; those that pass are then ignored.
        if (!std::regex_match(l, words) || !std::regex_match(l, utf8))
            return m;
        std::string name = l.substr(0, l.find(' '));
        std::smatch g;
        if (name == "version") {
            if (haveversion || !std::regex_match(l, g, version) || !FitsInt64(g[1]))
                return m;
            m.version = std::stoll(g[1]);
            haveversion = true;
        } else if (name == "expires") {
            // "expires " is 8 characters; the length test keeps substr from throwing on a bare
            // "expires".
            if (haveexpires || l.size() < 8 || !ModelTime(l.substr(8), &m.expires))
                return m;
            haveexpires = true;
        } else if (name == "engine") {
            if (!std::regex_match(l, g, engine) || !FitsInt64(g[2]))
                return m;
            int a = g[1] == "x86_64" ? RA_X86_64 : RA_I386;
            if (m.present[a])
                return m;
            std::vector<std::string> urls;
            // Group 4 starts with the space before the first URL. On the last URL `sp` is npos,
            // and substr cuts the oversized count at the end of the text.
            std::string rest = g[4].str().substr(1);
            for (size_t p = 0;;) {
                size_t sp = rest.find(' ', p);
                urls.push_back(rest.substr(p, sp - p));
                if (sp == std::string::npos)
                    break;
                p = sp + 1;
            }
            if (urls.size() > size_t(RELEASE_MAX_URLS))
                return m;
            for (const std::string &u : urls)
                if (u.size() > 1023)
                    return m;
            m.present[a] = true;
            m.size[a] = std::stoull(g[2]);
            m.sha[a] = g[3];
            m.urls[a] = urls;
        }
    }
    m.verdict = RV_MALFORMED;
    m.line = lines.empty() ? 1 : sigline;
    if (lines.empty() || !haveversion || !haveexpires || (!m.present[0] && !m.present[1]))
        return m;
    m.verdict = RV_OK;
    m.line = 0;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const Signer &s = TheSigner();
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    ReleaseFile release;
    // The model gives 0 or a line from 1 up, so a parser that left this unset would fail the
    // comparison in the signed case.
    int line = -1;
    if (!(data[0] & 1)) {
        ReleaseVerdict v = Release_Parse(body, &s.key, 1, &release, &line);
        if (v == RV_OK) {
            size_t sig = body.rfind("signature ", body.size() - 1);
            // The line is "signature " (10 characters), the id (16), a space, then the signature
            // from offset 27. It must cover exactly the bytes before the line.
            if (sig == std::string::npos || body.compare(sig + 10, 16, s.key.id) != 0 ||
                body.compare(sig + 27, 88, s.Signature(body.substr(0, sig))) != 0)
                abort(); // verified without the key's signature
        }
        return 0;
    }
    // The appended line takes 116 bytes (10 + 16 + 1 + 88 + 1), so the file stays below
    // RELEASE_MAX_BYTES, a limit the model does not know.
    if (body.size() > RELEASE_MAX_BYTES - 200)
        return 0;
    std::string file = body + "signature " + s.key.id + " " + s.Signature(body) + "\n";
    ReleaseVerdict v = Release_Parse(file, &s.key, 1, &release, &line);
    Model m = ModelSigned(body);
    // Refusals must agree on the line too; the fields are compared only for an accepted file.
    if (v != m.verdict || line != m.line)
        abort();
    if (v != RV_OK)
        return 0;
    if (release.version != m.version || release.expires != m.expires)
        abort();
    for (int a = 0; a < RA_COUNT; a++) {
        const ReleaseEngine &e = release.engines[a];
        if (e.present != m.present[a])
            abort();
        if (!e.present)
            continue;
        if (e.size != m.size[a] || m.sha[a] != e.sha256 || size_t(e.urlcount) != m.urls[a].size())
            abort();
        for (int i = 0; i < e.urlcount; i++)
            if (e.urls[i] != m.urls[a][size_t(i)])
                abort();
    }
    return 0;
}
