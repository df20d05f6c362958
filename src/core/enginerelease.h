// The signed release file: which engine to fetch for each architecture, as
// the operator signed it with a key the plug-in was built with. Pure
// functions over bytes (no files, no clock, no state), any thread; the
// signature is checked with libcrypto before any field is believed.
#ifndef ENGINERELEASE_H
#define ENGINERELEASE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// Largest release file taken, in bytes.
constexpr size_t RELEASE_MAX_BYTES = 64 * 1024;
// Most URLs one engine line may list, and most keys a build may trust.
constexpr int RELEASE_MAX_URLS = 16;
constexpr int RELEASE_MAX_KEYS = 16;
// The key id: lowercase hex of the first 8 bytes of the key's SHA-256.
constexpr int RELEASE_KEYID_DIGITS = 16;

// The architectures a release names, one engine line each at most.
enum ReleaseArch : int { RA_X86_64 = 0, RA_I386 = 1, RA_COUNT = 2 };

// The architecture this plug-in is built for; RA_COUNT for any other.
ReleaseArch Release_ThisArch() noexcept;
// Its name as an engine line gives it ("x86_64", "i386").
const char *Release_ArchName(ReleaseArch arch) noexcept;

// One Ed25519 public key the plug-in trusts.
struct ReleaseKey {
    unsigned char raw[32];
    char id[RELEASE_KEYID_DIGITS + 1];
};

// Reads the ';'-separated list of keys (each the base64 of its 32 raw bytes)
// into keys (room for max). Returns how many, or -1 when a key is not
// 44 characters of base64 of 32 bytes, or there are more than max. An empty
// text has none (0).
int Release_ParseKeys(std::string_view text, ReleaseKey *keys, int max) noexcept;

// One engine of a release. The views point into the bytes parsed.
struct ReleaseEngine {
    bool present;
    uint64_t size;
    char sha256[65]; // 64 lowercase hex digits
    int urlcount;
    std::string_view urls[RELEASE_MAX_URLS]; // as written: absolute or relative
};

struct ReleaseFile {
    int64_t version;  // 1 to 2^63-1
    int64_t expires;  // seconds since 1970 (UTC)
    ReleaseEngine engines[RA_COUNT];
    char keyid[RELEASE_KEYID_DIGITS + 1]; // the key that signed it
};

// How a release file came out: RV_OK, or why it is refused.
enum ReleaseVerdict : int {
    RV_OK = 0,
    RV_TOO_LARGE,      // over RELEASE_MAX_BYTES
    RV_MALFORMED,      // a line breaks the format; *line says which (from 1)
    RV_UNKNOWN_KEY,    // no key the plug-in trusts has the signature's key id
    RV_BAD_SIGNATURE,  // the signature does not verify with that key
    RV_EXPIRED,        // Release_Check: expires is past
    RV_ROLLBACK,       // Release_Check: version below the highest seen
    RV_NO_ENGINE,      // Release_Check: no engine line for this architecture
};

// Parses and verifies the release file in bytes. The signature line must be
// the last; it is checked against keys (count of them) before any other
// line is read. On RV_OK *out holds the fields; *line is the line a
// refusal is about (0 when none is). Pure; needs libcrypto.
ReleaseVerdict Release_Parse(std::string_view bytes, const ReleaseKey *keys, int count,
                             ReleaseFile *out, int *line) noexcept;

// The rules over a verified release: expired at now (seconds since 1970),
// below seen (the highest version that passed before; 0 for none), or no
// engine for arch. RV_OK when it may be used.
ReleaseVerdict Release_Check(const ReleaseFile &release, int64_t now, int64_t seen,
                             ReleaseArch arch) noexcept;

// Writes the reason of a refusal for the log into out (size bytes): "bad
// signature", "malformed line 3", "rollback from 7 to 6" and the like.
void Release_Reason(ReleaseVerdict verdict, int line, int64_t seen, int64_t version, char *out,
                    size_t size) noexcept;

// Parses an "expires" value: exactly YYYY-MM-DDTHH:MM:SSZ, a real date and
// time. Seconds since 1970 into *out.
bool Release_ParseTime(std::string_view text, int64_t *out) noexcept;

// The key id of a raw public key, 16 lowercase hex digits and a NUL.
void Release_KeyId(const unsigned char raw[32], char id[RELEASE_KEYID_DIGITS + 1]) noexcept;

// Strict base64 with padding: decodes text into out when it gives exactly
// size bytes.
bool Release_DecodeBase64(std::string_view text, unsigned char *out, size_t size) noexcept;

#endif
