// Configure time: the build takes an http:// or https:// engine URL (or none)
// and refuses any other with a message that says what it must be.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

// Configures the source tree into a fresh folder with url as the engine URL;
// the exit status, and what CMake printed in *out.
int Configure(const std::string &url, std::string *out)
{
    vyrtest::TempDir build;
    std::string command = "cmake -S '" VYR_SOURCE_DIR "' -B '" + build.path +
                          "' -G Ninja -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_TOOLS=OFF "
                          "-DVYR_ENGINE_URL='" + url + "' 2>&1";
    FILE *p = popen(command.c_str(), "r");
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

} // namespace
