// vyrrelease: the operator's side of the release mode. Makes a signing key,
// signs a release file for engines on disk, and checks a signed one.
//
//   vyrrelease keygen KEYFILE
//   vyrrelease sign KEYFILE --version N --expires DAYS --engine ARCH FILE URL... [--engine ...]
//   vyrrelease verify PUBKEY FILE
//
// The plug-in's own parser is the judge of a release; verify checks the
// signature and the framing the same way and prints the fields, so an
// operator sees what was signed before publishing it.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t RELEASE_MAX = 64 * 1024;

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
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(len));
    out.resize(size_t(n));
    return out;
}

// Strict base64 of exactly size bytes.
bool Unbase64(const std::string &text, unsigned char *out, size_t size)
{
    if (text.size() != (size + 2) / 3 * 4)
        return false;
    std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            int(text.size()));
    size_t pad = (3 - size % 3) % 3;
    if (n < 0 || size_t(n) != size + pad || text.compare(text.size() - pad, pad, std::string(pad, '=')) != 0)
        return false;
    std::memcpy(out, buf.data(), size);
    return Base64(out, size) == text;
}

std::string KeyId(const unsigned char raw[32])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(raw, 32, digest, &len, EVP_sha256(), nullptr);
    char id[17];
    for (int i = 0; i < 8; i++)
        std::snprintf(id + 2 * i, 3, "%02x", digest[i]);
    return id;
}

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
        if (out->size() > limit) {
            std::fprintf(stderr, "vyrrelease: %s is over %zu bytes\n", path, limit);
            std::fclose(f);
            return false;
        }
    }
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
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        std::fprintf(stderr, "vyrrelease: cannot create %s: %s\n", path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        EVP_PKEY_free(pkey);
        return 1;
    }
    bool ok = PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ok = std::fclose(f) == 0 && ok;
    unsigned char raw[32];
    std::string pub = PublicKey(pkey, raw);
    EVP_PKEY_free(pkey);
    if (!ok || pub.empty()) {
        std::fprintf(stderr, "vyrrelease: cannot write %s\n", path);
        unlink(path);
        return 1;
    }
    std::printf("%s\n", pub.c_str());
    std::fprintf(stderr, "key id %s; build the plug-in with -DVYR_ENGINE_KEYS=%s\n",
                 KeyId(raw).c_str(), pub.c_str());
    return 0;
}

bool Decimal(const char *text, long long min, long long max, long long *out)
{
    char *end;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max || text[0] == '+' || text[0] == '0')
        return false;
    *out = v;
    return true;
}

int Sign(int argc, char **argv)
{
    const char *keyfile = argv[2];
    long long version = 0, days = 0;
    std::string engines;
    for (int i = 3; i < argc;) {
        std::string opt = argv[i];
        if (opt == "--version" && i + 1 < argc) {
            if (!Decimal(argv[i + 1], 1, INT64_MAX, &version))
                return Usage();
            i += 2;
        } else if (opt == "--expires" && i + 1 < argc) {
            if (!Decimal(argv[i + 1], 1, 36500, &days))
                return Usage();
            i += 2;
        } else if (opt == "--engine" && i + 3 < argc) {
            std::string arch = argv[i + 1];
            if (arch != "x86_64" && arch != "i386")
                return Usage();
            std::string bytes;
            if (!ReadAll(argv[i + 2], &bytes, SIZE_MAX / 2))
                return 1;
            if (bytes.empty()) {
                std::fprintf(stderr, "vyrrelease: %s is empty\n", argv[i + 2]);
                return 1;
            }
            engines += "engine " + arch + " " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes);
            i += 3;
            int urls = 0;
            for (; i < argc && std::strncmp(argv[i], "--", 2) != 0; i++, urls++) {
                if (!argv[i][0] || std::strchr(argv[i], ' ') || std::strchr(argv[i], '\n'))
                    return Usage();
                engines += std::string(" ") + argv[i];
            }
            engines += "\n";
            if (!urls)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (!version || !days || engines.empty())
        return Usage();
    FILE *f = std::fopen(keyfile, "r");
    EVP_PKEY *pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f)
        std::fclose(f);
    unsigned char raw[32];
    if (!pkey || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519 || PublicKey(pkey, raw).empty()) {
        std::fprintf(stderr, "vyrrelease: %s is not an Ed25519 private key\n", keyfile);
        EVP_PKEY_free(pkey);
        return 1;
    }
    time_t expires = std::time(nullptr) + time_t(days) * 86400;
    struct tm tm;
    gmtime_r(&expires, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string body = "vyr-engine-release 1\nversion " + std::to_string(version) + "\nexpires " +
                       when + "\n" + engines;
    unsigned char sig[64];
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
    body += "signature " + KeyId(raw) + " " + Base64(sig, siglen) + "\n";
    if (body.size() > RELEASE_MAX) {
        std::fprintf(stderr, "vyrrelease: the release is over %zu bytes\n", RELEASE_MAX);
        return 1;
    }
    std::fwrite(body.data(), 1, body.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int Verify(const char *keys, const char *path)
{
    std::string bytes;
    if (!ReadAll(path, &bytes, RELEASE_MAX))
        return 1;
    if (bytes.empty() || bytes.back() != '\n') {
        std::fprintf(stderr, "vyrrelease: %s does not end with a line feed\n", path);
        return 1;
    }
    size_t last = bytes.rfind('\n', bytes.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    std::string sigline = bytes.substr(last, bytes.size() - last - 1);
    size_t first = bytes.find("\nsignature ");
    if (sigline.compare(0, 10, "signature ") != 0 || (first != std::string::npos && first + 1 != last)) {
        std::fprintf(stderr, "vyrrelease: the signature is not the last line\n");
        return 1;
    }
    std::string id = sigline.substr(10, sigline.find(' ', 10) - 10);
    std::string sigtext = sigline.substr(10 + id.size() + 1 > sigline.size() ? sigline.size() : 10 + id.size() + 1);
    unsigned char sig[64];
    if (!Unbase64(sigtext, sig, sizeof sig)) {
        std::fprintf(stderr, "vyrrelease: the signature line is malformed\n");
        return 1;
    }
    std::string list = keys;
    for (size_t at = 0; at <= list.size();) {
        size_t semi = list.find(';', at);
        std::string one = list.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        at = semi == std::string::npos ? list.size() + 1 : semi + 1;
        unsigned char raw[32];
        if (!Unbase64(one, raw, sizeof raw)) {
            std::fprintf(stderr, "vyrrelease: %s is not a public key\n", one.c_str());
            return 1;
        }
        if (KeyId(raw) != id)
            continue;
        EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        bool ok = pkey && md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, sig, sizeof sig,
                                   reinterpret_cast<const unsigned char *>(bytes.data()), last) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(pkey);
        if (!ok) {
            std::fprintf(stderr, "vyrrelease: bad signature\n");
            return 1;
        }
        std::printf("signed by key %s\n", id.c_str());
        std::fwrite(bytes.data(), 1, last, stdout);
        return 0;
    }
    std::fprintf(stderr, "vyrrelease: unknown key %s\n", id.c_str());
    return 1;
}

} // namespace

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
