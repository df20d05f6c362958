// The release mode: the release file's format and signature as a table of
// byte strings, and the whole road from a start with no engine to a running
// one through a signed release on nginx, with every refusal.
#include "download_support.h"
#include "engineloc.h"
#include "enginerelease.h"
#include "engineupdate.h"
#include "launch_support.h"
#include "log.h"
#include "sys_lockfile.h"
#include "sys_plugvyr.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <fcntl.h>
#include <thread>

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using vyrtest::EngineHome;
using vyrtest::NginxServer;
using vyrtest::ScopedEnv;
using vyrtest::Sha256;
using vyrtest::TestContext;

// One text for each refused release in the table below: the player sees only this, while the
// reason goes to the log. A refusal test therefore has to check both, since the status alone
// cannot tell an expired release from a badly signed one.
constexpr const char *UNVERIFIED =
    "Engine download failed. The engine's release could not be verified.";

// The file is read on the first call and kept for the process, so each test compares against the
// same bytes. The reference stays valid until exit.
const std::string &EngineBytes()
{
    static const std::string bytes = vyrtest::ReadFile(VYR_TESTENGINE);
    return bytes;
}

// Four characters stand for each started group of three bytes, and EVP_EncodeBlock also writes a
// closing NUL that its return value leaves out. For a 32-byte key that is 4 * 11 + 1 = 45 bytes of
// room, cut to 44 afterwards; without the extra byte the NUL would land past the requested size.
std::string Base64(const unsigned char *data, size_t len)
{
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(len));
    out.resize(size_t(n));
    return out;
}

// An Ed25519 key made for the test.
struct TestKey {
    TestKey()
    {
        // The struct owns this key until its destructor frees it, which is why copying is deleted:
        // two copies would free the same EVP_PKEY twice.
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        size_t len = sizeof raw;
        // len goes in as the room in raw and comes back as the bytes written; an Ed25519 public
        // key is 32 bytes, exactly the size of raw.
        EVP_PKEY_get_raw_public_key(pkey, raw, &len);
        pub = Base64(raw, sizeof raw);
        // One more than the digits, for the closing NUL that the assignment to id relies on.
        char text[RELEASE_KEYID_DIGITS + 1];
        Release_KeyId(raw, text);
        id = text;
    }
    ~TestKey() { EVP_PKEY_free(pkey); }
    TestKey(const TestKey &) = delete;
    TestKey &operator=(const TestKey &) = delete;

    // Gives the Base64 of the 64-byte signature over body exactly as passed, with no line or key
    // id added. Sign wraps it for ordinary files, while the format table calls it directly to
    // build signature lines that are wrong in one respect.
    std::string Signature(const std::string &body) const
    {
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        // Ed25519 hashes the message itself, so no digest may be named here, and OpenSSL signs
        // with it only in one call over the whole message, not through a series of updates.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char *>(body.data()),
                       body.size());
        EVP_MD_CTX_free(md);
        return Base64(sig, len);
    }
    // body followed by its signature line.
    std::string Sign(const std::string &body) const
    {
        // The signature covers all bytes before its own line, including the LF that ends the last
        // field. A body without that LF would run into the word "signature" and leave no signature
        // line at all.
        return body + "signature " + id + " " + Signature(body) + "\n";
    }
    // The key goes through Release_ParseKeys in its Base64 form, so the tests trust it in the same
    // way as a key listed in the settings, and not by filling in the struct by hand.
    ReleaseKey Key() const
    {
        ReleaseKey k;
        EXPECT_EQ(Release_ParseKeys(pub, &k, 1), 1);
        return k;
    }

    EVP_PKEY *pkey = nullptr;
    unsigned char raw[32];
    std::string pub, id;
};

// Made on first use and the same for the rest of the process, so files signed in one helper verify
// in another. Another run has another key, so no test may compare against a stored signature or
// key id.
const TestKey &KeyA()
{
    static const TestKey key;
    return key;
}

const TestKey &KeyB()
{
    static const TestKey key;
    return key;
}

bool Exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

const char *ThisArch()
{
    return Release_ArchName(Release_ThisArch());
}

// Relies on the format knowing two architectures, x86_64 and i386. The tests use it for an engine
// line that is valid but that this build must pass over.
const char *OtherArch()
{
    return Release_ThisArch() == RA_X86_64 ? "i386" : "x86_64";
}

// The size and digest are computed from the bytes given, so the line matches whatever the site
// serves under the URLs only if the same bytes are put there. urls is pasted in as it stands, so
// one string can carry several URLs separated by single spaces.
std::string EngineLine(const std::string &arch, const std::string &engine, const std::string &urls)
{
    return "engine " + arch + " " + std::to_string(engine.size()) + " " + Sha256(engine) + " " +
           urls + "\n";
}

std::string Body(int version, const std::string &engines, const std::string &expires = "2099-01-01T00:00:00Z")
{
    return "vyr-engine-release 1\nversion " + std::to_string(version) + "\nexpires " + expires +
           "\n" + engines;
}

TEST(ReleaseFormat, KeysAndTimes)
{
    // Three slots, so that a list of four keys tests the limit. An empty list is no error and
    // gives 0, which differs from the -1 of a list that cannot be read.
    ReleaseKey keys[3];
    const std::string a = KeyA().pub, b = KeyB().pub;
    EXPECT_EQ(Release_ParseKeys(a + ";" + b, keys, 3), 2);
    EXPECT_EQ(std::string(keys[1].id), KeyB().id);
    EXPECT_EQ(Release_ParseKeys("", keys, 3), 0);
    // In order: an empty entry after the separator, 43 characters instead of 44, a final character
    // that replaces the padding so that the text stands for 33 bytes and not 32, and four entries
    // for three slots.
    const std::string badkeys[] = {a + ";", a.substr(1), a.substr(0, 43) + "A", a + ";" + a + ";" + a + ";" + a};
    for (const std::string &k : badkeys)
        EXPECT_EQ(Release_ParseKeys(k, keys, 3), -1) << k;

    // A time of -1 marks a text that must be refused. That is free to use as a mark because no
    // accepted time in the table lies before 0. The pairs sit around the edges: a leap day in a
    // leap year and in an ordinary one, hour 24, second 60, a missing Z and a month of one digit.
    const std::pair<const char *, int64_t> times[] = {
        {"1970-01-01T00:00:00Z", 0},        {"2027-03-01T00:00:00Z", 1803859200},
        {"2024-02-29T23:59:59Z", 1709251199}, {"2023-02-29T00:00:00Z", -1},
        {"2027-13-01T00:00:00Z", -1},       {"2027-03-01T24:00:00Z", -1},
        {"2027-03-01 00:00:00Z", -1},       {"2027-03-01T00:00:00", -1},
        {"2027-3-01T00:00:00Z", -1},        {"2027-03-01T00:00:60Z", -1},
    };
    for (const auto &[text, want] : times) {
        int64_t got = -1;
        bool ok = Release_ParseTime(text, &got);
        EXPECT_EQ(ok, want >= 0) << text;
        if (ok) {
            EXPECT_EQ(got, want) << text;
        }
    }
}

// A release file as bytes, the verdict the plug-in's parser gives it, and
// the line a refusal names.
struct FormatCase {
    const char *name;
    std::string bytes;
    ReleaseVerdict verdict;
    // Counts from 1. It is 0 for verdicts that concern the file as a whole, and also for the empty
    // file, which is malformed but has no line to name.
    int line;
};

// The format's rules over byte strings, each signed by KeyA (or not) as the
// case says. The plug-in's parser and vyrrelease verify both go through them.
std::vector<FormatCase> FormatCases()
{
    const TestKey &key = KeyA();
    // The parser checks only the form of a digest, so any 64 lowercase hexadecimal digits will do;
    // no engine is fetched in the table.
    const std::string sha(64, 'a');
    const std::string x = "engine x86_64 10 " + sha + " https://cdn.example/e http://m.example/e\n";
    const std::string i = "engine i386 9 " + sha + " e-i386\n";
    const std::string head = "vyr-engine-release 1\nversion 7\nexpires 2027-03-01T00:00:00Z\n";
    const std::string good = key.Sign(head + x + i);
    std::string flipped = good;
    // The first line takes 21 bytes with its LF and "version " the next 8, so byte 29 is the digit
    // 7, and flipping its lowest bit makes it 6. The file stays well formed, so the signature is
    // the one thing that can refuse it.
    flipped[29] ^= 1;
    std::string urls; // one short of the most
    // With a limit of 16 this gives u1 to u15. One long URL after it makes 16 and is accepted; "
    // u16 u17" makes 17 and is refused.
    for (int n = 1; n < RELEASE_MAX_URLS; n++)
        urls += " u" + std::to_string(n);
    // Most bad bodies are signed correctly, so that the format rule under test refuses them and
    // not the signature. The byte strings cover both layers of the text rules: c0 af, a lone
    // surrogate and a cut sequence are not UTF-8 at all, while c2 85 is proper UTF-8 for a control
    // character and is refused in a URL. The order matters too: the Table test takes the first and
    // the third entry by position, so add new cases at the end.
    return {
        {"good", good, RV_OK, 0},
        {"unknown fields, repeated", key.Sign(head + "note a b\nnote c\n" + x), RV_OK, 0},
        {"one engine, one URL", key.Sign(head + i), RV_OK, 0},
        {"too large", key.Sign(head + x + "pad " + std::string(RELEASE_MAX_BYTES, 'p') + "\n"),
         RV_TOO_LARGE, 0},
        {"a byte changed before the signature", flipped, RV_BAD_SIGNATURE, 0},
        {"signed by an unknown key", KeyB().Sign(head + x), RV_UNKNOWN_KEY, 0},
        {"a line after the signature", good + "note\n", RV_MALFORMED, 7},
        {"no LF at the end", good.substr(0, good.size() - 1), RV_MALFORMED, 6},
        {"no signature", head + x, RV_MALFORMED, 4},
        {"empty", "", RV_MALFORMED, 0},
        {"signature of the wrong length", head + "signature " + key.id + " AAAA\n", RV_MALFORMED, 4},
        {"key id in capitals", head + "signature " + std::string(16, 'A') + " " + key.Signature(head) + "\n",
         RV_MALFORMED, 4},
        {"another first line", key.Sign("vyr-engine-release 2\nversion 7\n" + x), RV_MALFORMED, 1},
        {"version twice", key.Sign(head + "version 8\n" + x), RV_MALFORMED, 4},
        {"expires twice", key.Sign(head + "expires 2027-03-01T00:00:00Z\n" + x), RV_MALFORMED, 4},
        {"engine twice for one architecture", key.Sign(head + x + x), RV_MALFORMED, 5},
        {"version 0", key.Sign("vyr-engine-release 1\nversion 0\n" + x), RV_MALFORMED, 2},
        {"version past 2^63-1",
         key.Sign("vyr-engine-release 1\nversion 9223372036854775808\n" + x), RV_MALFORMED, 2},
        {"version with a leading zero", key.Sign("vyr-engine-release 1\nversion 07\n" + x),
         RV_MALFORMED, 2},
        {"no version", key.Sign("vyr-engine-release 1\nexpires 2027-03-01T00:00:00Z\n" + x),
         RV_MALFORMED, 4},
        {"no engine", key.Sign(head), RV_MALFORMED, 4},
        {"unknown architecture", key.Sign(head + "engine arm64 10 " + sha + " e\n"), RV_MALFORMED, 4},
        {"engine without URL", key.Sign(head + "engine i386 10 " + sha + "\n"), RV_MALFORMED, 4},
        {"digest in capitals", key.Sign(head + "engine i386 10 " + std::string(64, 'A') + " e\n"),
         RV_MALFORMED, 4},
        {"two spaces", key.Sign(head + "engine i386 10  " + sha + " e\n"), RV_MALFORMED, 4},
        {"a trailing space", key.Sign(head + "note x \n" + x), RV_MALFORMED, 4},
        {"an empty line", key.Sign(head + "\n" + x), RV_MALFORMED, 4},
        {"a CR before the LF", key.Sign(head + "note x\r\n" + x), RV_MALFORMED, 4},
        {"bytes that are not UTF-8", key.Sign(head + "note \xc0\xaf\n" + x), RV_MALFORMED, 4},
        {"UTF-8 in an unknown field", key.Sign(head + "note caf\xc3\xa9\n" + x), RV_OK, 0},
        {"an unknown field named signature", key.Sign(head + "signature\n" + x), RV_OK, 0},
        {"as many URLs as allowed, each as long as allowed",
         key.Sign(head + "engine i386 9 " + sha + urls + " " + std::string(1023, 'u') + "\n"),
         RV_OK, 0},
        {"a URL too many", key.Sign(head + "engine i386 9 " + sha + urls + " u16 u17\n"), RV_MALFORMED, 4},
        {"a URL too long", key.Sign(head + "engine i386 9 " + sha + " " + std::string(1024, 'u') + "\n"),
         RV_MALFORMED, 4},
        {"a tab in a URL", key.Sign(head + "engine i386 9 " + sha + " e\tf\n"), RV_MALFORMED, 4},
        {"a C1 control in a URL", key.Sign(head + "engine i386 9 " + sha + " e\xc2\x85\n"),
         RV_MALFORMED, 4},
        {"a surrogate in a URL", key.Sign(head + "engine i386 9 " + sha + " e\xed\xa0\x80\n"),
         RV_MALFORMED, 4},
        {"a cut UTF-8 sequence", key.Sign(head + "note \xe2\x82\n" + x), RV_MALFORMED, 4},
        {"a leading space", key.Sign(head + " note\n" + x), RV_MALFORMED, 4},
        {"i386 twice", key.Sign(head + i + x + i), RV_MALFORMED, 6},
        {"engine size 0", key.Sign(head + "engine i386 0 " + sha + " e\n"), RV_MALFORMED, 4},
        {"digest one digit short", key.Sign(head + "engine i386 9 " + sha.substr(1) + " e\n"),
         RV_MALFORMED, 4},
        {"version with a sign", key.Sign("vyr-engine-release 1\nversion +7\n" + x), RV_MALFORMED, 2},
        {"a day that is not in the calendar", key.Sign(Body(7, x, "2027-02-29T00:00:00Z")), RV_MALFORMED, 3},
        {"expires without its Z", key.Sign(Body(7, x, "2027-03-01T00:00:00")), RV_MALFORMED, 3},
        {"no expires", key.Sign("vyr-engine-release 1\nversion 7\n" + x), RV_MALFORMED, 4},
        {"the signature alone", "signature " + key.id + " " + key.Signature("") + "\n", RV_MALFORMED, 1},
        {"a space after the signature", head + x + "signature " + key.id + " " + key.Signature(head + x) + " \n",
         RV_MALFORMED, 5},
        {"two signatures", key.Sign(head + x) + "signature " + key.id + " " + key.Signature(head + x) + "\n",
         RV_MALFORMED, 6},
    };
}

// Runs each case through Release_Parse, then looks at the fields of a file that passed, then at
// the rules that Release_Check applies to a verified release. Only KeyA is trusted, which is what
// makes the file signed by KeyB a case of an unknown key.
TEST(ReleaseFormat, Table)
{
    const TestKey &key = KeyA();
    const ReleaseKey trusted = key.Key();
    const std::string sha(64, 'a');
    const std::vector<FormatCase> cases = FormatCases();
    // Bound by index to "good" and "one engine, one URL"; a case put in before them would change
    // what the checks below read.
    const std::string &good = cases[0].bytes, &onlyi386 = cases[2].bytes;
    for (const FormatCase &c : cases) {
        ReleaseFile release;
        // Starts at a value no case expects, so the parser has to write the line for each verdict,
        // including 0 for a good file.
        int line = -1;
        ReleaseVerdict v = Release_Parse(c.bytes, &trusted, 1, &release, &line);
        EXPECT_EQ(v, c.verdict) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
    }
    ReleaseFile release;
    int line;
    ASSERT_EQ(Release_Parse(good, &trusted, 1, &release, &line), RV_OK);
    EXPECT_EQ(release.version, 7);
    EXPECT_EQ(release.expires, 1803859200);
    EXPECT_EQ(std::string(release.keyid), key.id);
    // Engines are found by architecture, not by their order in the file. The URLs come out as they
    // were written: a relative one such as e-i386 is not yet joined to the address of the release
    // file.
    const ReleaseEngine &e = release.engines[RA_X86_64];
    ASSERT_TRUE(e.present);
    EXPECT_EQ(e.size, 10u);
    EXPECT_EQ(std::string(e.sha256), sha);
    ASSERT_EQ(e.urlcount, 2);
    EXPECT_EQ(e.urls[1], "http://m.example/e");
    EXPECT_EQ(release.engines[RA_I386].urls[0], "e-i386");

    // The rules over a verified release.
    const std::pair<ReleaseVerdict, std::string> rules[] = {
        {Release_Check(release, 1803859199, 7, RA_I386), "verified"},
        {Release_Check(release, 1803859200, 0, RA_I386), "expired"},
        {Release_Check(release, 0, 8, RA_X86_64), "rollback from 8 to 7"},
    };
    // The first two checks sit on either side of the expiry 1803859200: one second before it the
    // release holds, at that very second it has expired. Seen version 7 against release 7 is
    // accepted, so only an older release is a rollback, as with 8 seen. The numbers 8 and 7 are
    // passed for each verdict, but only the rollback text shows them.
    for (const auto &[v, want] : rules) {
        char reason[64];
        Release_Reason(v, 0, 8, 7, reason, sizeof reason);
        EXPECT_EQ(reason, want);
    }
    // Parses into the release that still holds the x86_64 engine of the good file. The check
    // expects no such engine, so the parser must clear what an earlier parse left. Time 0 and seen
    // version 0 keep the expiry and rollback rules out of the way.
    ASSERT_EQ(Release_Parse(onlyi386, &trusted, 1, &release, &line), RV_OK);
    EXPECT_EQ(Release_Check(release, 0, 0, RA_X86_64), RV_NO_ENGINE);
}

// nginx serving the release file at /vyr/release and the files under it.
struct ReleaseSite {
    // A false return makes the caller skip its test. A server that is installed but does not start
    // is recorded as a failure here first, so it does not pass for a plain skip.
    bool Start()
    {
        if (!NginxServer::Installed())
            return false;
        // Status 444 makes nginx close the connection without any answer, so a download from /cut
        // fails without ever getting a status code.
        EXPECT_TRUE(nginx.Start("location = /cut { return 444; }\n")) << nginx.error;
        return nginx.port > 0;
    }
    // path starts with a slash and is taken from the server's root. It goes through the shell in
    // single quotes, so it must not contain one. The tests put /vyr/release again for each case,
    // each time replacing the one before.
    void Put(const std::string &path, const std::string &bytes)
    {
        std::string full = nginx.Root() + path;
        std::string folder = full.substr(0, full.rfind('/'));
        std::string cmd = "mkdir -p '" + folder + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        vyrtest::WriteFile(full, bytes);
    }
    // The engine at /vyr/engine, and at /vyr/other with one bit changed.
    void PutEngineAndOther(const std::string &engine)
    {
        Put("/vyr/engine", engine);
        std::string other = engine;
        // One bit in the middle leaves the length equal to the one in the release, so a check of
        // the size passes and only the digest can tell the two apart. engine must not be empty.
        other[other.size() / 2] ^= 1;
        Put("/vyr/other", other);
    }
    NginxServer nginx;
};

// The release mode's settings for the scope.
struct ReleaseEnv {
    // The tests declare this before their TestContext. Locals are destroyed in reverse order, so
    // the context is gone before the settings and the engine's home folder it was started with.
    ReleaseEnv(const std::string &url, const std::string &keys)
        : url_("VYR_ENGINE_RELEASE_URL", url.c_str()), keys_("VYR_ENGINE_KEYS", keys.c_str())
    {
    }
    ScopedEnv url_, keys_;
};

// A start with no engine: the release verified with either listed key, the
// engine of this architecture installed from a URL relative to the release
// file and run, and the release's record and the version seen beside it.
TEST(ReleaseEndToEnd, InstallsAndRunsTheEngineOfThisArchitecture)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    const std::string engine = EngineBytes();
    site.Put("/vyr/engine-x", engine);
    site.Put("/vyr/engine-other", "not this one");
    // Each signer gets a new, empty home, so the second round is again a first installation and
    // not an update of what the first one left.
    for (const TestKey *signer : {&KeyA(), &KeyB()}) {
        EngineHome home(false);
        // The engine of the other architecture comes first and has its own file and digest, so a
        // plug-in that took the first engine line would install the wrong bytes and fail the
        // comparison below.
        site.Put("/vyr/release",
                 signer->Sign(Body(7, EngineLine(OtherArch(), "not this one", "engine-other") +
                                          EngineLine(ThisArch(), engine, "engine-x"))));
        ReleaseEnv env(site.nginx.Url("/vyr/release"), KeyA().pub + ";" + KeyB().pub);
        // The doubled backslash puts a backslash and an n into the variable, not a line feed.
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
        // The installed bytes are compared with the served ones, and the record beside them must
        // name the same digest: later starts use that record to tell whether the engine is still
        // the one from the release.
        EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine);
        EXPECT_EQ(vyrtest::ReadFile(home.Folder() + "curtestgl.release"),
                  "version 7 sha256 " + Sha256(engine) + "\n");
        EXPECT_EQ(vyrtest::ReadFile(home.Folder() + "release.seen"), "7\n");
        EXPECT_NE(vyrtest::LogText().find("Release 7 verified with key " + signer->id),
                  std::string::npos);
    }
}

// Each refusal downloads no engine, shows the release's failure and logs
// why; a refused release leaves the version seen as it was.
TEST(ReleaseEndToEnd, RefusalsDownloadNoEngine)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    const std::string engine = EngineBytes();
    site.Put("/vyr/engine", engine);
    const std::string line = EngineLine(ThisArch(), engine, "engine");
    std::string flipped = KeyA().Sign(Body(7, line));
    // Byte 40 is the second digit of the year in the expires line: 21 bytes for the first line, 10
    // for the version line and 8 for "expires " put the year at 39. Its 0 becomes 1, which is
    // still a valid and later time, so nothing but the signature is wrong.
    flipped[40] ^= 1;
    struct Case {
        const char *name;
        std::string release;
        const char *seen; // release.seen before, null for none
        const char *reason;
    } cases[] = {
        {"bad signature", flipped, nullptr, "bad signature"},
        {"unknown key", KeyB().Sign(Body(7, line)), nullptr, "unknown key"},
        {"a line after the signature", KeyA().Sign(Body(7, line)) + "note\n", nullptr,
         "malformed line 6"},
        {"expired", KeyA().Sign(Body(7, line, "2020-01-01T00:00:00Z")), nullptr, "expired"},
        {"rollback", KeyA().Sign(Body(7, line)), "8\n", "rollback from 8 to 7"},
        {"no engine for this architecture",
         KeyA().Sign(Body(7, EngineLine(OtherArch(), engine, "engine"))), nullptr,
         "no engine for this architecture"},
        {"oversize", KeyA().Sign(Body(7, line) + "pad " + std::string(RELEASE_MAX_BYTES, 'p') + "\n"),
         nullptr, "too large"},
        {"a repeated field", KeyA().Sign(Body(7, "version 7\n" + line)), nullptr,
         "malformed line 4"},
    };
    for (const Case &c : cases) {
        EngineHome home(false);
        if (c.seen) {
            // The folder is made by hand only when a seen version has to be there beforehand. The
            // other cases leave it to the plug-in to create, as on a first start.
            mkdir(home.Folder().c_str(), 0700);
            vyrtest::WriteFile(home.Folder() + "release.seen", c.seen, 0600);
        }
        site.Put("/vyr/release", c.release);
        ReleaseEnv env(site.nginx.Url("/vyr/release"), KeyA().pub);
        // The log keeps growing over the cases, so only what comes after this offset is searched;
        // otherwise a reason logged by an earlier case could satisfy a later one.
        size_t logged = vyrtest::LogText().size();
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30)) << c.name;
        EXPECT_EQ(t.Status(), UNVERIFIED) << c.name;
        EXPECT_NE(vyrtest::LogText().substr(logged).find(
                      std::string("The engine's release could not be verified: ") + c.reason),
                  std::string::npos)
            << c.name;
        std::vector<std::string> left = vyrtest::FolderEntries(home.Folder());
        // A refused release still counts as a check, hence release.checked. The whole folder is
        // compared, which also shows that no engine, pending file or record was left. The names
        // stand in the order FolderEntries must give them, because vectors compare element by
        // element.
        std::vector<std::string> want{"release.checked"};
        if (c.seen)
            want.push_back("release.seen");
        EXPECT_EQ(left, want) << c.name;
        if (c.seen) {
            EXPECT_EQ(vyrtest::ReadFile(home.Folder() + "release.seen"), c.seen) << c.name;
        }
    }
}

// A first URL that fails (not found, cut for good, other bytes) is left
// for the next, which installs.
TEST(ReleaseEndToEnd, AFailingFirstUrlLeavesItToTheNext)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    const std::string engine = EngineBytes();
    site.PutEngineAndOther(engine);
    // The three also differ in form. "missing" and "other" are relative and resolve beside the
    // release file under /vyr/, while "/cut" starts at the server's root. The URL that works is a
    // full address, so one engine line mixes the kinds.
    const std::pair<const char *, const char *> firsts[] = {
        {"not found", "missing"},
        {"cut for good", "/cut"},
        {"other bytes", "other"},
    };
    for (const auto &[name, first] : firsts) {
        EngineHome home(false);
        site.Put("/vyr/release",
                 KeyA().Sign(Body(3, EngineLine(ThisArch(), engine, std::string(first) + " " +
                                                                       site.nginx.Url("/vyr/engine")))));
        ReleaseEnv env(site.nginx.Url("/vyr/release"), KeyA().pub);
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("engine up", 30)) << name << ": " << t.Status();
        EXPECT_EQ(vyrtest::ReadFile(home.Current()), engine) << name;
        // The exact list shows that the failed first attempt leaves nothing behind, such as part
        // of a download.
        EXPECT_EQ(vyrtest::FolderEntries(home.Folder()),
                  (std::vector<std::string>{"curtestgl", "curtestgl.release", "release.checked", "release.seen"}))
            << name;
    }
}

// When no URL of the release gives the engine, the last one's failure is
// what the player reads: other bytes, a web page, a server without it. An
// engine whose record cannot be written beside it is not installed.
TEST(ReleaseEndToEnd, TheLastUrlsFailureIsShown)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    const std::string engine = EngineBytes();
    site.PutEngineAndOther(engine);
    site.Put("/vyr/page.html", "<!DOCTYPE html><title>Sign in</title>");
    const struct {
        const char *name;
        const char *urls;
        bool norecord; // the pending record's temporary name is taken by a folder
        const char *status;
    } cases[] = {
        {"other bytes", "other", false,
         "Engine download failed. The server's engine is not the one this plug-in trusts."},
        {"a web page", "page.html", false,
         "Engine download failed. The network answered with a web page instead of the engine "
         "(a sign-in page?). Sign in, then try again."},
        {"not found, then other bytes", "missing other", false,
         "Engine download failed. The server's engine is not the one this plug-in trusts."},
        {"other bytes, then not found", "other missing", false,
         "Engine download failed. The server has no engine at its address."},
        {"no room for the record", "engine", true,
         "Engine download failed. Your home folder cannot be written."},
    };
    // The two mixed cases list the same URLs in opposite order and expect opposite messages. This
    // shows that the last failure counts, and not the one that some fixed ranking would prefer.
    for (const auto &c : cases) {
        EngineHome home(false);
        if (c.norecord) {
            mkdir(home.Folder().c_str(), 0700);
            // A folder with this name makes opening it for writing fail, so the record cannot be
            // made although the engine at its URL is good. Nothing may be installed then, because
            // an engine without a record could not be matched to a release later.
            mkdir((home.Folder() + "pendingtestgl.tmp.release.new").c_str(), 0700);
        }
        site.Put("/vyr/release", KeyA().Sign(Body(3, EngineLine(ThisArch(), engine, c.urls))));
        ReleaseEnv env(site.nginx.Url("/vyr/release"), KeyA().pub);
        TestContext t;
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitEnded(30)) << c.name;
        EXPECT_EQ(t.Status(), c.status) << c.name;
        EXPECT_FALSE(Exists(home.Current())) << c.name;
        EXPECT_FALSE(Exists(home.Pending())) << c.name;
        EXPECT_FALSE(Exists(home.Folder() + "pendingtestgl.tmp.release")) << c.name;
    }
}

// A release download closed while it fetches the release file (the server
// never answers) lets the per-user lock go with it.
TEST(ReleaseEndToEnd, AClosedDownloadLetsTheLockGo)
{
    vyrtest::SlowServer stalled;
    EngineHome home(false);
    ReleaseEnv env(stalled.Url(), KeyA().pub);
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    const std::string lock = home.Folder() + PLUG_LOCK_FILE;
    // A probe that gets the lock gives it back at once, so that the download can still take it. A
    // failure other than busy, such as a folder that does not exist yet, only means another try;
    // busy alone proves that someone else holds it.
    ASSERT_TRUE(vyrtest::WaitFor([&] {
        int fd = Sys_TryLockFile(lock.c_str());
        if (fd >= 0)
            Sys_UnlockFile(lock.c_str(), fd);
        return fd == SYS_LOCK_BUSY;
    })) << "the download holds the lock";
    Plug_StopContext(t.ctx, 1);
    Update_CloseEngineDownload();
    // A single attempt without waiting: the lock must be free by the time
    // Update_CloseEngineDownload returns, not some time later.
    int fd = Sys_TryLockFile(lock.c_str());
    EXPECT_GE(fd, 0) << "the lock is free";
    if (fd >= 0)
        Sys_UnlockFile(lock.c_str(), fd);
}

// A host without standard error: an open of the release mode's files can
// take descriptor 2 for a moment, and another thread's log lines sent there
// then must not stay in the file (a release.seen that cannot be read
// refuses every later release).
TEST(ReleaseFiles, KeepNoLineSentToAClosedStandardError)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer reports the case itself, a write to descriptor 2 from one "
                    "thread while an open in another takes it, as a race";
#endif
    EngineHome home(false);
    mkdir(home.Folder().c_str(), 0700);
    // Keeps the real standard error under a number of 3 or more, so that it can be put back. The
    // check comes before the close, so if the copy fails, descriptor 2 is still untouched.
    const int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 3);
    // From here on an open gets the lowest free number, which is 2 as long as 0 and 1 are in use.
    // A file opened that way would receive whatever another thread prints to standard error.
    close(2);
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        // Prints without a pause, so that lines fall into the short time in which a file could
        // hold descriptor 2.
        for (int n = 0; !stop.load(); n++)
            Con_Printf("a line from another thread, %d\n", n);
    });
    int wrong = 0;
    // The value differs in each round, so a file left from the round before counts as wrong, just
    // like one with a log line mixed in. The misses are only counted here and reported after
    // descriptor 2 is back.
    for (int i = 1; i <= 200; i++) {
        Plug_WriteReleaseFile(home.Folder().c_str(), PLUG_RELEASE_SEEN_FILE,
                              (std::to_string(i) + "\n").c_str());
        if (Plug_ReadReleaseSeen(home.Folder().c_str()) != i)
            wrong++;
    }
    // The thread must be stopped and joined before descriptor 2 returns and before the scope ends,
    // since destroying a joinable std::thread ends the process. For the same reason no ASSERT,
    // which would return early, may stand between its start and this point.
    stop.store(true);
    logger.join();
    // dup2 does not carry over the close-on-exec flag that the saved copy has, so child processes
    // started later inherit standard error again.
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(wrong, 0) << "of 200 writes read back";
}

// With an engine installed from release 1, a start runs it at once and the
// release is checked while it runs: a newer release's engine becomes the
// pending one, run by the next start with its record; an engine that
// changed itself is left alone; a check within the interval fetches
// nothing; a release server that never answers holds up no start.
TEST(ReleaseUpdate, ARunningEngineGetsTheNewerReleaseForTheNextStart)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    // Release 2 is a script around the same test engine. It sets its own VYRTE_OUT, which wins
    // over the one set by the test, so the status "engine two" proves which file ran. exec -a
    // keeps the script's path as the program's name; that option belongs to bash, not to every sh.
    const std::string two = "#!/bin/bash\nVYRTE_OUT='status engine two\\n' exec -a \"$0\" " VYR_TESTENGINE
                            " \"$@\"\n";
    site.Put("/vyr/engine2", two);
    site.Put("/vyr/release", KeyA().Sign(Body(2, EngineLine(ThisArch(), two, "engine2"))));
    vyrtest::SlowServer stalled;
    enum Outcome { UPDATED, LEFT_ALONE, NOT_CHECKED };
    const struct {
        const char *name;
        bool changed, fresh, stall;
        Outcome outcome;
    } cases[] = {
        {"a newer release", false, false, false, UPDATED},
        {"an engine that changed itself", true, false, false, LEFT_ALONE},
        {"checked within the interval", false, true, false, NOT_CHECKED},
        {"a release server that never answers", false, false, true, NOT_CHECKED},
    };
    for (const auto &c : cases) {
        EngineHome home(true);
        const std::string one = vyrtest::ReadFile(home.Current());
        // The record has to carry the digest of the engine that is really on disk. Only then does
        // the plug-in treat the engine as its own and as replaceable by a newer release.
        vyrtest::WriteFile(home.Folder() + "curtestgl.release", "version 1 sha256 " + Sha256(one) + "\n", 0600);
        // Appended after the record was written, so the digest no longer fits, while the engine
        // still runs and reports its status.
        if (c.changed)
            vyrtest::WriteFile(home.Current(), one + "# changed\n", 0700);
        // The file is empty, so only its being there and its age can say when the last check was.
        // Having just been written, it falls within the interval.
        if (c.fresh)
            vyrtest::WriteFile(home.Folder() + "release.checked", "", 0600);
        ReleaseEnv env(c.stall ? stalled.Url() : site.nginx.Url("/vyr/release"), KeyA().pub);
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        size_t logged = vyrtest::LogText().size();
        TestContext t(true);
        double start = vyrtest::Now();
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("engine up", 10)) << c.name << ": " << t.Status();
        // This bound matters most for the stalled server: the installed engine must come up
        // without waiting for the release check.
        EXPECT_LT(vyrtest::Now() - start, 5.0) << c.name;
        auto log = [&] { return vyrtest::LogText().substr(logged); };
        if (c.outcome == UPDATED) {
            // The record is written first, then the engine is put beside it.
            ASSERT_TRUE(vyrtest::WaitFor([&] {
                // Both files must be right at the same time, since the record exists for a while
                // before its engine does. Waiting for the record alone could go on to the next
                // start too early.
                return vyrtest::ReadFile(home.Folder() + "pendingtestgl.tmp.release") ==
                           "version 2 sha256 " + Sha256(two) + "\n" &&
                       vyrtest::ReadFile(home.Pending()) == two;
            })) << c.name << "\n" << log();
            EXPECT_EQ(vyrtest::ReadFile(home.Current()), one) << "never under the running engine";
            // The first context is still alive here. The second start is the one that moves the
            // pending engine and its record into place, after which the record beside the current
            // engine says version 2.
            TestContext next(true);
            ASSERT_EQ(Plug_StartContext(next.ctx), 1);
            ASSERT_TRUE(next.WaitStatus("engine two", 10)) << next.Status();
            EXPECT_EQ(vyrtest::ReadFile(home.Folder() + "curtestgl.release"),
                      "version 2 sha256 " + Sha256(two) + "\n");
        } else if (c.outcome == LEFT_ALONE) {
            // The log line is awaited first, as it marks the end of the check. Looking for a
            // pending engine before that would prove nothing.
            ASSERT_TRUE(vyrtest::WaitFor([&] {
                return log().find("The engine no longer matches its release record: left alone") !=
                       std::string::npos;
            })) << c.name << "\n" << log();
            EXPECT_FALSE(Exists(home.Pending()));
        } else if (c.fresh) {
            EXPECT_EQ(log().find("checking"), std::string::npos) << c.name;
        }
        if (!c.fresh) {
            // With the stalled server the condition holds at once, because that check never ends
            // and so leaves no release.checked to wait for.
            ASSERT_TRUE(vyrtest::WaitFor([&] { return Exists(home.Folder() + "release.checked") || c.stall; }));
        }
        // Letting the context go must be quick as well, even while a request to the silent server
        // is still open.
        ASSERT_EQ(t.Release() < 5.0, true) << c.name;
    }
}

// The sockets this process holds.
int OpenSockets()
{
    int n = 0;
    for (int fd : vyrtest::OpenFds()) {
        char link[64];
        ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        n += len > 0 && std::string_view(link, size_t(len)).starts_with("socket:");
    }
    return n;
}

// A check of a running engine's release lets its connection go the moment
// it ends, whatever it found, not at the next check an hour later or at the
// release.
TEST(ReleaseUpdate, AnEndedCheckClosesItsConnectionWhateverItFound)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    const std::string two = "#!/bin/bash\nexec -a \"$0\" " VYR_TESTENGINE " \"$@\"\n";
    site.Put("/vyr/engine2", two);
    const std::string record2 = "version 2 sha256 " + Sha256(two) + "\n";
    // In the first case the release names the version already installed and a URL, engine1, at
    // which the site has nothing, so the outcome does not depend on a download.
    const struct {
        const char *name;
        std::string release;
        const char *logged; // the outcome's line
        bool pending;       // release 2's engine waits for the next start
    } cases[] = {
        {"nothing newer", KeyA().Sign(Body(1, EngineLine(ThisArch(), EngineBytes(), "engine1"))),
         "The engine is release 1, the newest", false},
        {"a newer release installed as pending", KeyA().Sign(Body(2, EngineLine(ThisArch(), two, "engine2"))),
         "Release 2 replaces the engine's 1 at the next start", true},
        {"a release refused", KeyB().Sign(Body(2, EngineLine(ThisArch(), two, "engine2"))),
         "The engine's release could not be verified: unknown key", false},
    };
    for (const auto &c : cases) {
        EngineHome home(true);
        vyrtest::WriteFile(home.Folder() + "curtestgl.release",
                           "version 1 sha256 " + Sha256(vyrtest::ReadFile(home.Current())) + "\n", 0600);
        site.Put("/vyr/release", c.release);
        ReleaseEnv env(site.nginx.Url("/vyr/release"), KeyA().pub);
        ScopedEnv out("VYRTE_OUT", "status engine up\\n");
        size_t logged = vyrtest::LogText().size();
        // Taken after the server is up and before the context starts, so sockets that belong to
        // the test itself are part of the number. The check below compares with this count and not
        // with zero.
        const int before = OpenSockets();
        TestContext t(true);
        ASSERT_EQ(Plug_StartContext(t.ctx), 1);
        ASSERT_TRUE(t.WaitStatus("engine up", 10)) << c.name << ": " << t.Status();
        // The marker file, the outcome's log line and, for the update, both pending files are
        // separate effects, and one may show before the others. Waiting for all of them makes sure
        // that the check is over before the sockets are counted.
        ASSERT_TRUE(vyrtest::WaitFor([&] {
            return Exists(home.Folder() + "release.checked") &&
                   vyrtest::LogText().find(c.logged, logged) != std::string::npos &&
                   (!c.pending || (vyrtest::ReadFile(home.Folder() + "pendingtestgl.tmp.release") == record2 &&
                                   vyrtest::ReadFile(home.Pending()) == two));
        })) << c.name << "\n" << vyrtest::LogText().substr(logged);
        // The context is released only further down, so the engine still runs here and the
        // connection cannot have been closed by the release. Two seconds leave room for the
        // closing itself, far less than the time to the next check.
        EXPECT_TRUE(vyrtest::WaitFor([&] { return OpenSockets() == before; }, 2.0))
            << c.name << ": " << OpenSockets() << " sockets open, " << before << " before the start";
        EXPECT_EQ(Exists(home.Pending()), c.pending) << c.name;
        EXPECT_LT(t.Release(), 5.0) << c.name;
    }
}

#ifdef VYR_RELEASE_TOOL
// Runs the tool with args (shell words); its exit status, with what it
// printed in *out and its errors in *err.
int RunTool(const vyrtest::TempDir &work, const std::string &args, std::string *out,
            std::string *err = nullptr)
{
    int st = std::system(("'" VYR_RELEASE_TOOL "' " + args + " >'" + (work / "out") + "' 2>'" +
                          (work / "err") + "'")
                             .c_str());
    *out = vyrtest::ReadFile(work / "out");
    if (err)
        *err = vyrtest::ReadFile(work / "err");
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The operator's round trip: a key made, a release signed for the engine
// on disk, checked, and installed by the plug-in built with that key.
TEST(ReleaseTool, KeygenSignVerifyAndThePluginAccepts)
{
    ReleaseSite site;
    if (!site.Start())
        GTEST_SKIP() << "nginx is not installed";
    vyrtest::TempDir work;
    const std::string key = work / "release.pem";
    std::string pub, out, err;
    ASSERT_EQ(RunTool(work, "keygen '" + key + "'", &pub), 0);
    ASSERT_FALSE(pub.empty());
    // Drops the LF that ends the printed key so that it can be joined into a key list. The check
    // before it matters, because pop_back on an empty string is undefined.
    pub.pop_back();
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(RunTool(work, "keygen '" + key + "'", &out), 0) << "never overwritten";

    vyrtest::WriteFile(work / "other", "not this one");
    const std::string release = work / "release";
    std::string signedfile;
    // After each architecture and file come its URLs, up to the next option. "missing engine" is
    // thus two URLs, and the first is never served, so the installation at the end also goes
    // through the change to the second.
    ASSERT_EQ(RunTool(work,
                      "sign '" + key + "' --version 4 --expires 30 --engine " + ThisArch() +
                          " '" VYR_TESTENGINE "' missing engine --engine " + OtherArch() + " '" +
                          (work / "other") + "' other",
                      &signedfile),
              0);
    vyrtest::WriteFile(release, signedfile);
    EXPECT_EQ(signedfile.find("vyr-engine-release 1\nversion 4\nexpires "), 0u) << signedfile;
    // The tool's line must equal, byte for byte, the one the test computes from the engine: size,
    // digest and the URLs in the order given.
    EXPECT_NE(signedfile.find(EngineLine(ThisArch(), EngineBytes(), "missing engine")),
              std::string::npos)
        << signedfile;

    // The same file is checked twice: with a list in which the right key comes second it passes,
    // and with the other key alone it is refused.
    ASSERT_EQ(RunTool(work, "verify '" + KeyA().pub + ";" + pub + "' '" + release + "'", &out), 0);
    EXPECT_NE(out.find("version 4\n"), std::string::npos) << out;
    EXPECT_EQ(RunTool(work, "verify '" + KeyA().pub + "' '" + release + "'", &out, &err), 1);
    EXPECT_NE(err.find("unknown key"), std::string::npos) << err;
    std::string changed = signedfile;
    // Byte 25 is the i of "version", which becomes h. The fields are now wrong as well, yet the
    // expected answer is a bad signature, so the signature must be judged before the fields.
    changed[25] ^= 1;
    vyrtest::WriteFile(work / "changed", changed);
    EXPECT_EQ(RunTool(work, "verify '" + pub + "' '" + (work / "changed") + "'", &out, &err), 1);
    EXPECT_NE(err.find("bad signature"), std::string::npos) << err;

    // What it signed, the plug-in takes.
    site.Put("/vyr/release", signedfile);
    site.Put("/vyr/engine", EngineBytes());
    EngineHome home(false);
    ReleaseEnv env(site.nginx.Url("/vyr/release"), pub);
    ScopedEnv engineout("VYRTE_OUT", "status engine up\\n");
    TestContext t;
    ASSERT_EQ(Plug_StartContext(t.ctx), 1);
    ASSERT_TRUE(t.WaitStatus("engine up", 30)) << t.Status();
    EXPECT_EQ(vyrtest::ReadFile(home.Folder() + "curtestgl.release"),
              "version 4 sha256 " + Sha256(EngineBytes()) + "\n");
}

// sign refuses, with status 2 and the argument named, what the plug-in's
// parser would refuse; it prints nothing then.
TEST(ReleaseTool, SignRefusesWhatThePluginWouldRefuse)
{
    vyrtest::TempDir work;
    const std::string key = work / "release.pem";
    std::string out, err;
    ASSERT_EQ(RunTool(work, "keygen '" + key + "'", &out), 0);
    vyrtest::WriteFile(work / "empty", "");
    const std::string sign = "sign '" + key + "' ";
    const std::string engine = " '" VYR_TESTENGINE "' ";
    std::string most; // as many URLs as an engine line may list, the last as long as one may be
    for (int n = 1; n < RELEASE_MAX_URLS; n++)
        most += " u" + std::to_string(n);
    most += " " + std::string(1023, 'u');
    // A line exactly at both limits, 16 URLs and a last one of 1023 bytes, has to be signed first.
    // Without this, the refusals below could come from a limit that is set too low.
    ASSERT_EQ(RunTool(work, sign + "--version 1 --expires 30 --engine x86_64" + engine + most, &out, &err), 0)
        << err;
    // Ends with its one URL, so a URL that a case appends is number 2 in the message, and
    // appending the 16 of most makes 17. The odd URLs are in single quotes so that the shell hands
    // a space or line feed to the tool inside one argument.
    const std::string ok = "--version 1 --expires 30 --engine x86_64" + engine + "e";
    const struct {
        const char *name;
        std::string args;
        const char *named; // in the message
    } cases[] = {
        {"an architecture twice", ok + " --engine x86_64" + engine + "e2", "--engine x86_64: given twice"},
        {"an unknown architecture", "--version 1 --expires 30 --engine arm64" + engine + "e", "--engine arm64"},
        {"no URL", "--version 1 --expires 30 --engine x86_64" + engine, "--engine x86_64: no URL"},
        {"no URL before the next engine",
         "--version 1 --expires 30 --engine x86_64" + engine + "--engine i386" + engine + "e",
         "--engine x86_64: no URL"},
        {"a URL too many", ok + most, "--engine x86_64: more than 16 URLs"},
        {"a URL too long", ok + " " + std::string(1024, 'u'), "--engine x86_64 URL 2"},
        {"an empty URL", ok + " ''", "--engine x86_64 URL 2"},
        {"a space in a URL", ok + " 'a b'", "--engine x86_64 URL 2"},
        {"a tab in a URL", "--version 1 --expires 30 --engine i386" + engine + "'a\tb'", "--engine i386 URL 1"},
        {"a line feed in a URL", ok + " 'a\nb'", "URL 2"},
        {"a DEL in a URL", ok + " 'a\x7f'", "URL 2"},
        {"a C1 control in a URL", ok + " 'a\xc2\x85'", "URL 2"},
        {"bytes that are not UTF-8", ok + " 'a\xc0\xaf'", "URL 2"},
        {"version 0", "--version 0 --expires 30 --engine i386" + engine + "e", "--version 0"},
        {"version past 2^63-1", "--version 9223372036854775808 --expires 30 --engine i386" + engine + "e",
         "--version 9223372036854775808"},
        {"version with a leading zero", "--version 07 --expires 30 --engine i386" + engine + "e",
         "--version 07"},
        {"version twice", "--version 1 " + ok, "--version: given twice"},
        {"no version", "--expires 30 --engine i386" + engine + "e", "--version"},
        {"expires 0", "--version 1 --expires 0 --engine i386" + engine + "e", "--expires 0"},
        {"no engine", "--version 1 --expires 30", "--engine"},
        {"an empty engine", "--version 1 --expires 30 --engine i386 '" + (work / "empty") + "' e",
         "--engine i386"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RunTool(work, sign + c.args, &out, &err), 2) << c.name;
        // An operator may send the output straight into the release file, so a refusal must not
        // leave part of a release there.
        EXPECT_EQ(out, "") << c.name;
        EXPECT_NE(err.find(c.named), std::string::npos) << c.name << ": " << err;
    }
}

// verify and the plug-in's parser give every file of the format table the
// same verdict, and name the same line of a malformed one.
TEST(ReleaseTool, VerifyAgreesWithThePlugin)
{
    vyrtest::TempDir work;
    const std::string file = work / "release";
    for (const FormatCase &c : FormatCases()) {
        vyrtest::WriteFile(file, c.bytes);
        std::string out, err;
        int status = RunTool(work, "verify '" + KeyA().pub + "' '" + file + "'", &out, &err);
        char reason[64];
        // The expected text is built from the table's verdict and line, not from a new run of the
        // parser. The Table test holds the parser to the same values, and the two together show
        // that both agree.
        Release_Reason(c.verdict, c.line, 0, 0, reason, sizeof reason);
        if (c.verdict == RV_OK) {
            EXPECT_EQ(status, 0) << c.name << ": " << err;
            EXPECT_NE(out.find("signed by key " + KeyA().id), std::string::npos) << c.name;
            continue;
        }
        EXPECT_EQ(status, 1) << c.name;
        const std::string want = std::string("vyrrelease: ") + reason + (c.verdict == RV_MALFORMED ? ":" : "");
        EXPECT_NE(err.find(want), std::string::npos) << c.name << ": " << err;
    }
}
#endif

} // namespace
