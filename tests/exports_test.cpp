// The plug-in library exports exactly its external names and binds its own
// calls to its own definitions; the shipped library carries no test hook,
// while the test copy has them and logs where the tests ask.
#include "dlrecord.h"
#include "httpclient.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string RunCommand(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The two builds of the plug-in: the one installed and packaged, and the
// copy with the test hooks that the tests load.
struct Library {
    const char *name;
    const char *path;
    bool hooks; // whether the test hooks are in it
};
constexpr Library LIBRARIES[] = {
    {"shipped", VYR_SHIPPED_PLUGIN_LIBRARY, false},
    {"test copy", VYR_PLUGIN_LIBRARY, true},
};

// The test hooks, by name, and the environment variable only they read.
constexpr const char *HOOK_FUNCTIONS[] = {
    "Con_SetLogFileForTests",
    "HTTP_SetStallLimitsForTests",
    "HTTP_SetRateLimitsForTests",
    "VFSPIPE_ShapeForTests",
};
constexpr const char *HOOK_ENVIRONMENT = "VYR_TEST_LOGFILE";

TEST(Exports, DynamicSymbolsAreExactlyTheExternalSet)
{
    std::set<std::string> want;
    std::istringstream list(vyrtest::ReadFile(std::string(VYR_SOURCE_DIR) +
                                              "/tests/exported_symbols.txt"));
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            want.insert(line);

    for (const Library &lib : LIBRARIES) {
        std::set<std::string> have;
        std::istringstream syms(
            RunCommand(std::string("nm -D --defined-only ") + lib.path + " 2>&1"));
        for (std::string line; std::getline(syms, line);) {
            std::istringstream fields(line);
            std::string addr, type, name;
            fields >> addr >> type >> name;
            if (name.empty())
                continue;
            // nm prints "name@VERSION" for versioned names; none are expected.
            have.insert(name);
        }
        EXPECT_EQ(have, want) << lib.name << ": " << lib.path;
    }
}

TEST(Exports, LibraryBindsItsOwnCalls)
{
    for (const Library &lib : LIBRARIES) {
        std::string dyn = RunCommand(std::string("readelf -d ") + lib.path);
        EXPECT_NE(dyn.find("SYMBOLIC"), std::string::npos) << lib.name << "\n" << dyn;
    }
}

// Every symbol of the file, hidden ones too: the shipped library has none of
// the hooks and not the text of their environment variable; the test copy,
// built from the same objects and the hooks, has both, so the check sees
// what it looks for.
TEST(TestHooks, OnlyTheTestCopyCarriesThem)
{
    for (const Library &lib : LIBRARIES) {
        std::string symbols = RunCommand(std::string("nm -C ") + lib.path + " 2>&1");
        ASSERT_NE(symbols.find("Con_Printf"), std::string::npos)
            << lib.name << ": nm lists no symbols\n" << symbols;
        for (const char *hook : HOOK_FUNCTIONS)
            EXPECT_EQ(symbols.find(hook) != std::string::npos, lib.hooks) << lib.name << ": " << hook;
        // Hooks are named for what they are; a new one is caught too.
        EXPECT_EQ(symbols.find("ForTests") != std::string::npos, lib.hooks) << lib.name;
        std::string bytes = vyrtest::ReadFile(lib.path);
        ASSERT_FALSE(bytes.empty()) << lib.path;
        EXPECT_EQ(bytes.find(HOOK_ENVIRONMENT) != std::string::npos, lib.hooks) << lib.name;
    }
}

// The test copy, loaded after the test set VYR_TEST_LOGFILE (support.cpp),
// writes its messages to that file. The line comes from its own log: its
// HTTPDL_Establish refuses a host part that is too long, and says so.
TEST(TestHooks, TestCopyLogsToTheTestsFile)
{
    const char *logfile = std::getenv("VYR_TEST_LOGFILE");
    ASSERT_NE(logfile, nullptr);
    ASSERT_EQ(std::string(logfile), vyrtest::LogPath());
    void *lib = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto create = reinterpret_cast<decltype(&DL_Create)>(dlsym(lib, "DL_Create"));
    auto establish = reinterpret_cast<decltype(&HTTPDL_Establish)>(dlsym(lib, "HTTPDL_Establish"));
    auto close = reinterpret_cast<decltype(&DL_Close)>(dlsym(lib, "DL_Close"));
    ASSERT_TRUE(create && establish && close);

    const std::string line = "HTTP: host name longer than " + std::to_string(HTTP_MAX_SERVER) +
                             " characters\n";
    ASSERT_EQ(vyrtest::ReadFile(logfile).find(line), std::string::npos);
    DlRecord *dl = create(("http://" + std::string(HTTP_MAX_SERVER + 1, 'h') + "/engine").c_str());
    ASSERT_NE(dl, nullptr);
    establish(dl); // logs before it returns
    close(dl);
    EXPECT_NE(vyrtest::ReadFile(logfile).find(line), std::string::npos) << vyrtest::ReadFile(logfile);
}

} // namespace
