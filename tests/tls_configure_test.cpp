// Configure time: the build takes an http:// or https:// engine URL (or none)
// and refuses any other with a message that says what it must be; the
// settings it takes reach the engine download's header unchanged.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// Runs command through the shell; its exit status, and what it printed
// (both streams) in *out.
int Shell(const std::string &command, std::string *out)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Configures the source tree into the folder dir with url as the engine URL
// and the other settings given as CMake arguments; the exit status, and
// what CMake printed in *out.
int ConfigureInto(const std::string &dir, const std::string &url, std::string *out,
                  const std::string &settings = "")
{
    return Shell("cmake -S '" VYR_SOURCE_DIR "' -B '" + dir +
                   "' -G Ninja -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_TOOLS=OFF "
                   "-DVYR_ENGINE_URL='" + url + "' " + settings,
               out);
}

// The same into a fresh folder, removed after it.
int Configure(const std::string &url, std::string *out)
{
    vyrtest::TempDir build;
    return ConfigureInto(build.path, url, out);
}

TEST(Configure, TakesOnlyHttpAndHttpsEngineUrls)
{
    const std::pair<const char *, bool> cases[] = {
        {"https://127.0.0.1/vyr/engine", true},
        {"HTTP://127.0.0.1:8080/engine", true},
        {"", true},
        {"ftp://127.0.0.1/engine", false},
        {"127.0.0.1/engine", false},
        {"https:///engine", false},
    };
    for (const auto &[url, ok] : cases) {
        std::string out;
        int status = Configure(url, &out);
        EXPECT_EQ(status == 0, ok) << url << "\n" << out;
        bool refused = out.find("VYR_ENGINE_URL must begin with http:// or https://") != std::string::npos;
        EXPECT_EQ(refused, !ok) << url << "\n" << out;
    }
}

// The settings reach the header the engine download reads exactly as they
// were given: a program built with that header prints them back, whatever
// quotes, backslashes, semicolons or CMake-like names the URL holds.
TEST(Configure, EngineSettingsReachTheirHeaderAsGiven)
{
    const std::string sha(64, 'a');
    const char *urls[] = {
        "https://127.0.0.1/vyr/engine",
        "http://127.0.0.1/a\"b\\c\\\"d;e f",
        "http://127.0.0.1/$HOME/${VYR_ENGINE_SHA256}/@VYR_ENGINE_MAX_BYTES@?x=%22",
        "",
    };
    for (const char *url : urls) {
        vyrtest::TempDir build;
        std::string out;
        ASSERT_EQ(ConfigureInto(build.path, url, &out,
                                "-DVYR_ENGINE_SHA256=" + sha + " -DVYR_ENGINE_MAX_BYTES=4096"),
                  0)
            << url << "\n" << out;
        vyrtest::WriteFile(build / "print.cpp", "#include \"vyr_engine_settings.h\"\n"
                                                "#include <cstdio>\n"
                                                "int main()\n"
                                                "{\n"
                                                "    std::printf(\"%s\\n%s\\n%u\\n\", VYR_ENGINE_URL,\n"
                                                "                VYR_ENGINE_SHA256, VYR_ENGINE_MAX_BYTES);\n"
                                                "}\n");
        ASSERT_EQ(Shell("'" VYR_CXX_COMPILER "' -std=c++20 -Wall -Wextra -Werror -I'" + build.path +
                          "/settings' -o '" + (build / "print") + "' '" + (build / "print.cpp") +
                          "'",
                      &out),
                  0)
            << url << "\n" << out;
        ASSERT_EQ(Shell("'" + (build / "print") + "'", &out), 0) << url;
        EXPECT_EQ(out, std::string(url) + "\n" + sha + "\n4096\n");
    }
}

} // namespace

namespace {

// The release mode takes a release URL with its keys, alone; a half of it,
// or both modes at once, is refused with a message that says what to set.
TEST(Configure, ReleaseModeNeedsItsUrlAndKeysAndNoDigest)
{
    const std::string key = "-DVYR_ENGINE_KEYS='" + std::string(43, 'A') + "='";
    const std::string url = "-DVYR_ENGINE_RELEASE_URL=https://127.0.0.1/vyr/release";
    const struct {
        std::string settings;
        const char *refusal; // null: configures
    } cases[] = {
        {url + " " + key, nullptr},
        {url, "VYR_ENGINE_RELEASE_URL needs VYR_ENGINE_KEYS"},
        {key, "VYR_ENGINE_KEYS needs VYR_ENGINE_RELEASE_URL"},
        {url + " " + key + " -DVYR_ENGINE_SHA256=" + std::string(64, 'a'),
         "VYR_ENGINE_RELEASE_URL and VYR_ENGINE_SHA256 select two modes"},
        {"-DVYR_ENGINE_RELEASE_URL=ftp://127.0.0.1/release " + key,
         "VYR_ENGINE_RELEASE_URL must begin with http:// or https://"},
        {url + " -DVYR_ENGINE_KEYS='not a key'", "VYR_ENGINE_KEYS must be base64 public keys"},
    };
    for (const auto &c : cases) {
        vyrtest::TempDir build;
        std::string out;
        int status = ConfigureInto(build.path, "https://127.0.0.1/vyr/engine", &out, c.settings);
        EXPECT_EQ(status == 0, c.refusal == nullptr) << c.settings << "\n" << out;
        if (c.refusal) {
            EXPECT_NE(out.find(c.refusal), std::string::npos) << c.settings << "\n" << out;
        }
    }
}

} // namespace
