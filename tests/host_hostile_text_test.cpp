// Hostile text through vyrhost, with the test engine as the engine: status
// texts and server names with control bytes show as escapes, never raw on
// the terminal; and an engine that floods empty lines leaves a handful of
// lines in the log, not one per line.
#include "host_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using vyrtest::Child;
using vyrtest::TempDir;

// vyrhost on the build's library, with the test engine installed in a HOME
// of its own and env added to the environment.
std::unique_ptr<Child> RunHost(const TempDir &home, std::vector<std::string> env)
{
    env.push_back("HOME=" + home.path);
    return std::make_unique<Child>(
        std::vector<std::string>{VYR_HOST, "--library", VYR_PLUGIN_LIBRARY}, env);
}

TEST(VyrhostText, ControlBytesInStatusAndServerShowAsEscapes)
{
    // The engine's output (in the test engine's escapes), the line vyrhost
    // must print, and an input line with the line it must print for it.
    struct Row {
        const char *name;
        const char *engine;
        const char *shown;
        const char *query = nullptr;
        const char *answer = nullptr;
        // The terminal's locale: in C, every byte 0x80-0x9f is a control.
        const char *locale = "C.UTF-8";
    } rows[] = {
        {"escape sequences", R"(status a\x1b[2Jb\x1b]0;title\x07c\n)",
         R"(status: a\x1b[2Jb\x1b]0;title\x07c)"},
        {"carriage return inside", R"(status over\x0dwritten\n)", R"(status: over\rwritten)"},
        {"carriage return at the end", R"(status done\x0d\n)", R"(status: done\r)"},
        {"tab and delete", R"(status a\tb\x7f)" "c\\n", R"(status: a\tb\x7fc)"},
        {"backslash doubled", R"(status C:\\games\n)", R"(status: C:\\games)"},
        {"UTF-8 as it is", R"(status caf\xc3\xa9 \xe2\x9c\x93\n)", "status: caf\xc3\xa9 \xe2\x9c\x93"},
        {"server name", R"(curserver 10.0.0.1\x1b[8m:27500\n)", R"(server: 10.0.0.1\x1b[8m:27500)",
         "?server\n", R"(server=10.0.0.1\x1b[8m:27500)"},
        {"C1 bytes in the C locale", R"(status a\x9b2Jb\x9d0;t\x07c caf\xc3\xa9 \xe2\x9c\x93\n)",
         R"(status: a\x9b2Jb\x9d0;t\x07c caf)" "\xc3\xa9 \xe2" R"(\x9c\x93)", nullptr, nullptr,
         "C"},
        {"C1 bytes alone in UTF-8", R"(status a\x9b2Jb\x9d0;t\n)", R"(status: a\x9b2Jb\x9d0;t)"},
        {"a C1 control in UTF-8 form", R"(status a\xc2\x9b2J\n)", R"(status: a\xc2\x9b2J)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir home;
        ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
        auto host = RunHost(home, {std::string("VYRTE_OUT=") + row.engine,
                                   std::string("LC_ALL=") + row.locale});
        ASSERT_TRUE(host->WaitOutput(std::string(row.shown) + "\n")) << host->Output();
        if (row.query) {
            host->Write(row.query);
            EXPECT_TRUE(host->WaitOutput(std::string(row.answer) + "\n")) << host->Output();
        }
        host->CloseInput();
        EXPECT_EQ(host->Wait(), 0) << host->Output();
        bool utf8 = std::string(row.locale) != "C";
        for (unsigned char c : host->Output())
            ASSERT_TRUE(c == '\n' || (c >= 32 && c != 127 && (utf8 || c < 0x80 || c >= 0xa0)))
                << "raw byte " << int(c) << " in:\n" << host->Output();
    }
}

TEST(VyrhostLog, AMillionEmptyEngineLinesLeaveAHandfulOfLogLines)
{
    constexpr long LINES = 1000000;
    TempDir home;
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    const std::string logpath = home / "vyrlog";
    std::unique_ptr<Child> host;
    {
        // Standard error gets every message: a million of them, which vyrhost
        // inherits /dev/null for.
        vyrtest::QuietStderr quiet;
        host = RunHost(home, {"VYR_TEST_LOGFILE=" + logpath,
                              "VYRTE_OUT=\\{" + std::to_string(LINES) + ":\n}status flooded\\n"});
    }
    ASSERT_TRUE(host->WaitOutput("status: flooded\n", 100)) << host->Output();
    host->CloseInput();
    EXPECT_EQ(host->Wait(), 0) << host->Output();

    // Each count of repeats belongs to the message line before it.
    const std::string unknown = "Unknown command from engine \"\"";
    std::string log = vyrtest::ReadFile(logpath);
    long seen = 0, lines = 0;
    bool lastwasunknown = false;
    for (size_t p = 0, nl; (nl = log.find('\n', p)) != std::string::npos; p = nl + 1, lines++) {
        std::string line = log.substr(p, nl - p);
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "(last message repeated %u times)", &n) == 1) {
            seen += lastwasunknown ? n : 0;
            continue;
        }
        lastwasunknown = line == unknown;
        seen += lastwasunknown ? 1 : 0;
    }
    EXPECT_EQ(seen, LINES) << log;
    EXPECT_LE(lines, 20) << log;
}

} // namespace
