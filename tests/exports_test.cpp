// The plug-in library exports exactly its external names, and binds its own
// calls to its own definitions.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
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

TEST(Exports, DynamicSymbolsAreExactlyTheExternalSet)
{
    std::set<std::string> want;
    std::istringstream list(vyrtest::ReadFile(std::string(VYR_SOURCE_DIR) +
                                              "/tests/exported_symbols.txt"));
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line[0] != '#')
            want.insert(line);

    std::set<std::string> have;
    std::istringstream syms(
        RunCommand(std::string("nm -D --defined-only ") + VYR_PLUGIN_LIBRARY + " 2>&1"));
    for (std::string line; std::getline(syms, line);) {
        std::istringstream fields(line);
        std::string addr, type, name;
        fields >> addr >> type >> name;
        if (name.empty())
            continue;
        // nm prints "name@VERSION" for versioned names; none are expected.
        have.insert(name);
    }
    EXPECT_EQ(have, want);
}

TEST(Exports, LibraryBindsItsOwnCalls)
{
    std::string dyn = RunCommand(std::string("readelf -d ") + VYR_PLUGIN_LIBRARY);
    EXPECT_NE(dyn.find("SYMBOLIC"), std::string::npos) << dyn;
}

} // namespace
