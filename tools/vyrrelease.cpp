// vyrrelease: the operator's side of the release mode. Makes a signing key,
// signs a release file for engines on disk, and checks a signed one.
//
//   vyrrelease keygen KEYFILE
//   vyrrelease sign KEYFILE --version N --expires DAYS --engine ARCH FILE URL... [--engine ...]
//   vyrrelease verify PUBKEY FILE
//
// The plug-in's own parser is the judge of a release, and the tool may not
// include it, so it keeps a reader of the same rules: sign refuses what the
// plug-in would refuse and checks what it signed before printing it, and
// verify names the line the plug-in's log would ("malformed line K").
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The plug-in's limits: the file's bytes, an engine line's URLs and each
// URL's bytes.
constexpr size_t RELEASE_MAX = 64 * 1024;
constexpr int RELEASE_MAX_URLS = 16;
// The refusal texts in UrlFault, EngineFault and Sign spell out 1023 and 16 by hand, so a change
// to either limit has to reach those strings as well.
constexpr size_t URL_MAX = 1023;
// The position in this array doubles as the index into the two-element seen arrays, and ArchIndex
// loops to a fixed 2. A third architecture means widening those as well as this list.
constexpr const char *ARCHES[] = {"x86_64", "i386"};

using RawKey = std::array<unsigned char, 32>;

// Gives exit status 2, as Refuse does, for a bad command line. Status 1 is kept for failures met
// while doing the work.
int Usage()
{
    std::fprintf(stderr,
                 "usage: vyrrelease keygen KEYFILE\n"
                 "       vyrrelease sign KEYFILE --version N --expires DAYS --engine ARCH FILE "
                 "URL... [--engine ...]\n"
                 "       vyrrelease verify PUBKEY FILE\n");
    return 2;
}

std::string Base64(const unsigned char *data, size_t len)
{
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes; the resize then drops that NUL. A 32-byte key gives 44 characters
    // and a 64-byte signature 88.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(len));
    out.resize(size_t(n));
    return out;
}

// Strict base64 of exactly size bytes.
bool Unbase64(const std::string &text, unsigned char *out, size_t size)
{
    // Fixing the length first means the decoder sees whole groups of four and its output fits buf:
    // 44 characters for 32 bytes, 88 for 64.
    if (text.size() != (size + 2) / 3 * 4)
        return false;
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            int(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so its result is larger than the data.
    // For 32 bytes pad is 1 and n must be 33; for 64 bytes pad is 2 and n must be 66. The text
    // must end in that many '=' signs.
    size_t pad = (3 - size % 3) % 3;
    if (n < 0 || size_t(n) != size + pad || text.compare(text.size() - pad, pad, std::string(pad, '=')) != 0)
        return false;
    std::memcpy(out, buf.data(), size);
    // Encoding the result again and comparing leaves one accepted spelling for each value. It
    // catches what the decoder lets through, such as spare low bits set in the last character
    // before the padding.
    return Base64(out, size) == text;
}

// A key's id is the first 8 bytes of the SHA-256 of its raw public key, as 16 lowercase hex
// digits. Sign writes it on the signature line and Judge recomputes it to pick the key.
std::string KeyId(const unsigned char raw[32])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(raw, 32, digest, &len, EVP_sha256(), nullptr);
    char id[17];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // id[16].
    for (int i = 0; i < 8; i++)
        std::snprintf(id + 2 * i, 3, "%02x", digest[i]);
    return id;
}

// Prints its own message on failure, so callers just return. On false, *out may hold part of the
// file and must not be used.
bool ReadAll(const char *path, std::string *out, size_t limit)
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "vyrrelease: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    out->clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out->append(buf, n);
        // Checked after each chunk, so a huge or endless input stops soon after it passes the
        // limit instead of filling memory.
        if (out->size() > limit) {
            std::fprintf(stderr, "vyrrelease: too large: %s is over %zu bytes\n", path, limit);
            std::fclose(f);
            return false;
        }
    }
    // fread returns 0 both at the end and on an error, so ferror tells them apart, and it has to
    // be asked before fclose ends the stream.
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok)
        std::fprintf(stderr, "vyrrelease: cannot read %s\n", path);
    return ok;
}

std::string Sha256Hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; i++) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Fills raw and returns its base64, or "" when pkey has no 32-byte raw public key. Callers depend
// on both results: raw feeds KeyId afterwards.
std::string PublicKey(EVP_PKEY *pkey, unsigned char raw[32])
{
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) != 1 || len != 32)
        return "";
    return Base64(raw, 32);
}

int Keygen(const char *path)
{
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!pkey) {
        std::fprintf(stderr, "vyrrelease: no Ed25519 key could be made\n");
        return 1;
    }
    // A key file is never overwritten: losing the old key would strand the
    // plug-ins built with it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Once fdopen succeeds the stream owns fd and fclose closes it. Only when fdopen fails must fd
    // be closed by hand, as the branch below does.
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        std::fprintf(stderr, "vyrrelease: cannot create %s: %s\n", path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        EVP_PKEY_free(pkey);
        return 1;
    }
    // The null cipher writes the private key unencrypted, so the 0600 mode given at creation is
    // what keeps other users from reading it.
    bool ok = PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that it runs even after a failed write. It also flushes the buffer,
    // so a full disk may show up only here.
    ok = std::fclose(f) == 0 && ok;
    unsigned char raw[32];
    std::string pub = PublicKey(pkey, raw);
    EVP_PKEY_free(pkey);
    if (!ok || pub.empty()) {
        std::fprintf(stderr, "vyrrelease: cannot write %s\n", path);
        // O_EXCL means this run made the file, so the removal cannot take an older key with it,
        // and a second try with the same path is not refused because of a half-written one.
        unlink(path);
        return 1;
    }
    // Only the public key goes to stdout, so a script can capture it; the advice for the operator
    // goes to stderr.
    std::printf("%s\n", pub.c_str());
    std::fprintf(stderr, "key id %s; build the plug-in with -DVYR_ENGINE_KEYS=%s\n",
                 KeyId(raw).c_str(), pub.c_str());
    return 0;
}

// Decimal without sign or leading zero, 1 to max: the form of the file's
// numbers.
bool Positive(const std::string &text, long long max, long long *out)
{
    // The leading-zero test also refuses "0" itself, and the digit test refuses signs and spaces
    // that strtoll would accept. 2^63-1 has 19 digits, so anything longer is out of range.
    if (text.empty() || text[0] == '0' || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoll sets errno on overflow but does not clear it on success. The length test alone is
    // not enough: 9223372036854775808 has 19 digits and is caught here by ERANGE.
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno || v > max)
        return false;
    *out = v;
    return true;
}

// Strict UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF) with
// no control character (C0, DEL, C1): what the plug-in takes on a line.
bool CleanText(const std::string &s)
{
    // The smallest code point that needs 0, 1, 2 or 3 continuation bytes; a smaller result is an
    // overlong form. E0 80 AF decodes to 0x2F, below 0x800, and is refused.
    static constexpr uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes the lead byte calls for. -1 covers stray continuation
        // bytes, C0 and C1, which could start only overlong forms, and everything above F4.
        int extra = c < 0x80 ? 0 : c >= 0xc2 && c <= 0xdf ? 1 : c >= 0xe0 && c <= 0xef ? 2
                  : c >= 0xf0 && c <= 0xf4 ? 3 : -1;
        // The second test refuses a sequence cut off by the end of the string, which keeps the
        // loop below within bounds.
        if (extra < 0 || s.size() - i <= size_t(extra))
            return false;
        // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for 1, 2 or 3 continuation
        // bytes. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = extra ? c & (0x3fu >> extra) : c;
        for (int k = 1; k <= extra; k++) {
            unsigned char n = static_cast<unsigned char>(s[i + size_t(k)]);
            if ((n & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (n & 0x3f);
        }
        if (cp < least[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || cp < 0x20 ||
            (cp >= 0x7f && cp < 0xa0))
            return false;
        i += size_t(extra) + 1;
    }
    return true;
}

bool LowerHex(const std::string &s, size_t digits)
{
    return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Exactly YYYY-MM-DDTHH:MM:SSZ, a real date and time.
bool IsTime(const std::string &t)
{
    // A 'd' stands for any digit and every other character for itself. The sizeof counts the NUL,
    // hence the 1 taken off for a length of 20.
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != sizeof shape - 1)
        return false;
    for (size_t i = 0; i < t.size(); i++)
        if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i])
            return false;
    int y, mo, d, h, mi, sec;
    // The shape check has already proved every field to be digits, so the scan fills all six
    // variables and its result needs no test.
    std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &sec);
    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The bool adds one day to February in a leap year: 2028-02-29 passes, 2100-02-29 does not. A
    // leap second, :60, is refused.
    return mo >= 1 && mo <= 12 && d >= 1 && d <= mdays[mo - 1] + (mo == 2 && leap) && h <= 23 &&
           mi <= 59 && sec <= 59;
}

int ArchIndex(const std::string &name)
{
    for (int a = 0; a < 2; a++)
        if (name == ARCHES[a])
            return a;
    return -1;
}

// Why the plug-in would refuse url on an engine line, or null.
const char *UrlFault(const std::string &url)
{
    if (url.empty())
        return "empty";
    if (url.size() > URL_MAX)
        return "longer than 1023 bytes";
    // A space would split the URL into two words when the line is read back. In the same way, the
    // CleanText test below keeps a line feed in an argument of sign from starting a new line in
    // the release.
    if (url.find(' ') != std::string::npos)
        return "has a space";
    if (!CleanText(url))
        return "has a control character or bytes that are not UTF-8";
    return nullptr;
}

std::vector<std::string> Words(const std::string &line)
{
    // An empty line gives one empty word, so the result has at least one element and w[0] can be
    // read without a check.
    std::vector<std::string> words;
    for (size_t at = 0;;) {
        size_t sp = line.find(' ', at);
        // When no space is left, sp is npos and the count becomes huge; substr cuts it at the end
        // of the line, which yields the last word.
        words.push_back(line.substr(at, sp - at));
        if (sp == std::string::npos)
            return words;
        at = sp + 1;
    }
}

// A format fault: the line it is on (from 1; 0 for an empty file) and why.
// An empty why is no fault.
struct Fault {
    int line = 0;
    std::string why;
};

// Why an engine line's words are refused ("" when they are not); seen marks
// the architectures already given.
std::string EngineFault(const std::vector<std::string> &w, bool seen[2])
{
    // The words are "engine", architecture, size, SHA-256, then URLs. Each length test comes just
    // before the word it guards, so a short line is reported by its first missing part and no
    // index runs past the end.
    int a = w.size() > 1 ? ArchIndex(w[1]) : -1;
    long long size;
    if (a < 0)
        return "the architecture is not x86_64 or i386";
    if (seen[a])
        return "a second engine line for " + w[1];
    if (w.size() < 3 || !Positive(w[2], INT64_MAX, &size))
        return "the size is not a decimal from 1 to 2^63-1";
    if (w.size() < 4 || !LowerHex(w[3], 64))
        return "the SHA-256 is not 64 lowercase hex digits";
    if (w.size() < 5)
        return "no URL";
    if (w.size() - 4 > size_t(RELEASE_MAX_URLS))
        return "more than 16 URLs";
    // URLs start at word 4 and are numbered from 1 in the message, hence i - 3.
    for (size_t i = 4; i < w.size(); i++)
        if (const char *why = UrlFault(w[i]))
            return "URL " + std::to_string(i - 3) + " " + why;
    // Set only once the whole line has passed, so a refused line leaves seen as it was.
    seen[a] = true;
    return "";
}

// The lines before the signature's (sigline), by the plug-in's rules.
Fault FieldFault(const std::string &body, int sigline)
{
    bool version = false, expires = false, seen[2] = {false, false};
    int n = 0;
    for (size_t at = 0; at < body.size();) {
        // A line feed is found each time because Judge has already refused a file without a final
        // one, and body stops where the signature line begins. Another caller would have to keep
        // that rule, or lf + 1 would wrap to 0.
        size_t lf = body.find('\n', at);
        std::string text = body.substr(at, lf - at);
        at = lf + 1;
        n++;
        if (n == 1) {
            if (text != "vyr-engine-release 1")
                return {n, "the first line is not \"vyr-engine-release 1\""};
            continue;
        }
        if (text.empty())
            return {n, "an empty line"};
        if (text.front() == ' ' || text.back() == ' ' || text.find("  ") != std::string::npos)
            return {n, "words are not parted by single spaces"};
        if (!CleanText(text))
            return {n, "a control character or bytes that are not UTF-8"};
        std::vector<std::string> w = Words(text);
        long long v;
        if (w[0] == "version") {
            // The repeat is tested first, so a second version line is reported as a repeat even
            // when its number is malformed too. The expires branch works the same way.
            if (version || w.size() != 2 || !Positive(w[1], INT64_MAX, &v))
                return {n, version ? "a second version" : "the version is not a decimal from 1 to 2^63-1"};
            version = true;
        } else if (w[0] == "expires") {
            if (expires || w.size() != 2 || !IsTime(w[1]))
                return {n, expires ? "a second expires" : "expires is not a time like 2027-03-01T00:00:00Z"};
            expires = true;
        } else if (w[0] == "engine") {
            std::string why = EngineFault(w, seen);
            if (!why.empty())
                return {n, why};
        }
        // Any other field is signed like the rest and left for later formats.
    }
    if (n == 0)
        return {1, "nothing before the signature"};
    // A missing field has no line of its own, so it is charged to the signature's line, where the
    // fields end.
    if (!version || !expires || (!seen[0] && !seen[1]))
        return {sigline, !version ? "no version line" : !expires ? "no expires line" : "no engine line"};
    return {};
}

// Judges a release file as the plug-in would with keys trusted, in its order:
// the size, the lines and the signature's place, the signature, then the
// fields. On a refusal says why on stderr and returns false; *id is the key
// that signed it, *body the bytes it signed.
bool Judge(const std::string &bytes, const std::vector<RawKey> &keys, std::string *id, size_t *body)
{
    if (bytes.size() > RELEASE_MAX) {
        std::fprintf(stderr, "vyrrelease: too large: the release is over %zu bytes\n", RELEASE_MAX);
        return false;
    }
    // Prints the fault and returns false, so that each refusal below is a single return statement.
    auto malformed = [](const Fault &f) {
        std::fprintf(stderr, "vyrrelease: malformed line %d: %s\n", f.line, f.why.c_str());
        return false;
    };
    if (bytes.empty())
        return malformed({0, "the file is empty"});
    // The first line that begins "signature " is the signature's, and the last.
    size_t sigat = std::string::npos;
    int sigline = 0, lines = 0;
    for (size_t at = 0; at < bytes.size();) {
        size_t lf = bytes.find('\n', at);
        lines++;
        if (lf == std::string::npos)
            return malformed({lines, "no line feed at the end"});
        // Near the end of the file compare sees fewer than 10 bytes and simply finds them unequal.
        // Once sigat is set, a later "signature " line counts as an ordinary line and is refused
        // below as one after the signature.
        if (sigat == std::string::npos && bytes.compare(at, 10, "signature ") == 0) {
            sigat = at;
            sigline = lines;
        }
        at = lf + 1;
    }
    if (sigat == std::string::npos)
        return malformed({lines, "no signature line"});
    if (sigline != lines)
        return malformed({sigline + 1, "a line after the signature"});
    *body = sigat;
    // Skips the 10 bytes of "signature " and drops the final line feed, 11 in all. A well-formed
    // line has 116 bytes, leaving 105: 16 of id, a space and 88 of base64. The shortest possible
    // line has 11 bytes, so the subtraction cannot go below zero.
    std::string sigtext = bytes.substr(sigat + 10, bytes.size() - sigat - 11);
    size_t sp = sigtext.find(' ');
    *id = sigtext.substr(0, sp);
    // Without a space the whole text became the id; the empty remainder then fails the
    // 88-character test.
    sigtext = sp == std::string::npos ? "" : sigtext.substr(sp + 1);
    unsigned char sig[64];
    if (!LowerHex(*id, 16) || sigtext.size() != 88 || !Unbase64(sigtext, sig, sizeof sig))
        return malformed({sigline, "not \"signature\", a key id of 16 lowercase hex digits and 88 "
                                   "characters of base64"});
    // The id only selects a key from the caller's list; the signature must still verify with that
    // key. If two keys had the same id, the first would be used.
    const RawKey *key = nullptr;
    for (const RawKey &k : keys)
        if (!key && KeyId(k.data()) == *id)
            key = &k;
    if (!key) {
        std::fprintf(stderr, "vyrrelease: unknown key %s\n", id->c_str());
        return false;
    }
    // Either call may return null. The chain below stops at the first failure, and both free
    // functions accept null, so there is one way out.
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // The digest is null because Ed25519 does its own hashing and takes the message in one call.
    // The signed bytes are the first sigat ones, including the line feed before the signature line
    // but nothing of that line.
    bool ok = pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, sig, sizeof sig, reinterpret_cast<const unsigned char *>(bytes.data()),
                               sigat) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    if (!ok) {
        std::fprintf(stderr, "vyrrelease: bad signature\n");
        return false;
    }
    Fault f = FieldFault(bytes.substr(0, sigat), sigline);
    return f.why.empty() || malformed(f);
}

// Refuses an argument of sign: names it and the rule it breaks.
int Refuse(const std::string &what, const char *rule)
{
    std::fprintf(stderr, "vyrrelease: %s: %s\n", what.c_str(), rule);
    return 2;
}

// Reads all arguments before opening the key, so a bad option is reported without touching the key
// file. Engine lines are built during parsing, in the order given. main guarantees argv[2].
int Sign(int argc, char **argv)
{
    const char *keyfile = argv[2];
    // Zero means "not given yet". This works because Positive does not accept 0, and both the
    // "given twice" and the "missing" tests rest on it.
    long long version = 0, days = 0;
    bool seen[2] = {false, false};
    std::string engines;
    for (int i = 3; i < argc;) {
        std::string opt = argv[i];
        // An option at the end of the line with no value fails the count test and falls through to
        // Usage.
        if ((opt == "--version" || opt == "--expires") && i + 1 < argc) {
            bool isversion = opt == "--version";
            long long *value = isversion ? &version : &days;
            if (*value)
                return Refuse(opt, "given twice");
            // The cap of 36500 days also keeps the year at four digits, which the expires form
            // needs.
            if (!Positive(argv[i + 1], isversion ? INT64_MAX : 36500, value))
                return Refuse(opt + " " + argv[i + 1],
                              isversion ? "not a decimal from 1 to 9223372036854775807 (no sign, no leading zero)"
                                        : "not a number of days from 1 to 36500");
            i += 2;
        } else if (opt == "--engine" && i + 2 < argc) {
            std::string arch = argv[i + 1], what = "--engine " + arch;
            int a = ArchIndex(arch);
            if (a < 0)
                return Refuse(what, "the architecture is x86_64 or i386");
            if (seen[a])
                return Refuse(what, "given twice");
            seen[a] = true;
            std::string bytes;
            if (!ReadAll(argv[i + 2], &bytes, SIZE_MAX / 2))
                return 1;
            if (bytes.empty())
                return Refuse(what + " " + argv[i + 2], "the engine file is empty");
            // Size and digest come from the same bytes in memory, so they describe one content
            // even if the file changes on disk meanwhile.
            engines += "engine " + arch + " " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes);
            i += 3;
            int urls = 0;
            // URLs run up to the next argument beginning with "--", which is left for the outer
            // loop to read as an option.
            for (; i < argc && std::strncmp(argv[i], "--", 2) != 0; i++) {
                if (++urls > RELEASE_MAX_URLS)
                    return Refuse(what, "more than 16 URLs");
                if (const char *why = UrlFault(argv[i]))
                    return Refuse(what + " URL " + std::to_string(urls), why);
                engines += std::string(" ") + argv[i];
            }
            engines += "\n";
            if (!urls)
                return Refuse(what, "no URL");
        } else {
            return Usage();
        }
    }
    if (!version || !days)
        return Refuse(version ? "--expires" : "--version", "missing");
    if (engines.empty())
        return Refuse("--engine", "at least one is needed");
    FILE *f = std::fopen(keyfile, "r");
    EVP_PKEY *pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    RawKey raw;
    // The order matters: a null pkey stops the chain before it is used, and PublicKey, as a side
    // effect, fills raw for the key id and the final check.
    if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519 || PublicKey(pkey, raw.data()).empty()) {
        std::fprintf(stderr, "vyrrelease: %s is not an Ed25519 private key\n", keyfile);
        EVP_PKEY_free(pkey);
        return 1;
    }
    // Counts whole days of 86400 seconds from now: 90 days add 7776000. gmtime_r gives UTC, which
    // the Z in the format promises.
    time_t expires = std::time(nullptr) + time_t(days) * 86400;
    struct tm tm;
    gmtime_r(&expires, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string body = "vyr-engine-release 1\nversion " + std::to_string(version) + "\nexpires " +
                       when + "\n" + engines;
    unsigned char sig[64];
    // Goes in as the room in sig and comes back as the length written.
    size_t siglen = sizeof sig;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(md, sig, &siglen, reinterpret_cast<const unsigned char *>(body.data()),
                             body.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    if (!ok) {
        std::fprintf(stderr, "vyrrelease: signing failed\n");
        return 1;
    }
    // Added after signing, so the signature covers everything before this line, just the range
    // Judge verifies.
    body += "signature " + KeyId(raw.data()) + " " + Base64(sig, siglen) + "\n";
    // What verify would refuse is never printed for publishing.
    std::string id;
    // Judge needs somewhere to put its results; sign uses only its verdict.
    size_t signedbytes;
    if (!Judge(body, {raw}, &id, &signedbytes)) {
        std::fprintf(stderr, "vyrrelease: the signed release does not verify; nothing printed\n");
        return 1;
    }
    // stdout is buffered, so a write error may surface first at the flush, whose result decides
    // the exit status.
    std::fwrite(body.data(), 1, body.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int Verify(const char *list, const char *path)
{
    std::vector<RawKey> keys;
    // The argument may hold several public keys parted by ';', and a release signed by any one of
    // them is accepted. Each piece must be a full 44-character key, so an empty piece, as after a
    // trailing ';', is refused.
    for (std::string rest = list;;) {
        size_t semi = rest.find(';');
        std::string one = rest.substr(0, semi);
        RawKey raw;
        if (!Unbase64(one, raw.data(), raw.size())) {
            std::fprintf(stderr, "vyrrelease: %s is not a public key\n", one.c_str());
            return 1;
        }
        keys.push_back(raw);
        if (semi == std::string::npos)
            break;
        rest = rest.substr(semi + 1);
    }
    std::string bytes, id;
    size_t body;
    // Both calls print their own reason. The limit stops an oversized file while it is being read.
    if (!ReadAll(path, &bytes, RELEASE_MAX) || !Judge(bytes, keys, &id, &body))
        return 1;
    std::printf("signed by key %s\n", id.c_str());
    // Prints only the bytes the signature covers, leaving the signature line out.
    std::fwrite(bytes.data(), 1, body, stdout);
    return 0;
}

} // namespace

// keygen and verify need an exact argument count. sign needs just its key file here, because Sign
// checks the options itself and names the one that is missing or wrong.
int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "keygen") == 0)
        return Keygen(argv[2]);
    if (argc >= 3 && std::strcmp(argv[1], "sign") == 0)
        return Sign(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], "verify") == 0)
        return Verify(argv[2], argv[3]);
    return Usage();
}
