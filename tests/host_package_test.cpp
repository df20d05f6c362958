// Install and packaging: cmake --install lays out the plug-in where browsers
// look, the tools on the PATH and the header with its pkg-config file; an
// installed host finds the installed plug-in; CPack builds a .deb of it all.
#include "host_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a shell command; its exit status, and its standard output in out.
int Shell(const std::string &command, std::string *out = nullptr)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    std::string text;
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool IsFile(const std::string &path, mode_t bits = 0)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & bits) == bits;
}

TEST(Install, LaysOutThePluginToolsAndHeader)
{
    vyrtest::TempDir prefix;
    std::string log;
    ASSERT_EQ(Shell("cmake --install '" VYR_BINARY_DIR "' --prefix '" + prefix.path + "'", &log), 0)
        << log;
    EXPECT_TRUE(IsFile(prefix / "lib/mozilla/plugins/libnpvyr.so"));
    EXPECT_TRUE(IsFile(prefix / "bin/vyrhost", S_IXUSR));
    EXPECT_TRUE(IsFile(prefix / "bin/vyrdemoengine", S_IXUSR));
    EXPECT_TRUE(IsFile(prefix / "bin/vyrrelease", S_IXUSR));
    EXPECT_TRUE(IsFile(prefix / "include/vyrmark.h"));
    EXPECT_TRUE(IsFile(prefix / "share/doc/vyrmark/example_host.c"));
    std::string pcdir;
    ASSERT_EQ(Shell("dirname \"$(find '" + prefix.path + "' -name vyrmark.pc)\"", &pcdir), 0);
    pcdir.erase(pcdir.find_last_not_of('\n') + 1);
    ASSERT_TRUE(IsFile(pcdir + "/vyrmark.pc")) << log;

    // The installed vyrhost loads the installed plug-in on its own.
    vyrtest::TempDir home;
    vyrtest::Child host({prefix / "bin/vyrhost"},
                        {"HOME=" + home.path, "VYR_ENGINE_URL=ftp://127.0.0.1/none",
                         "VYR_ENGINE_SHA256=" + std::string(64, '0')});
    EXPECT_EQ(host.Wait(), 4) << host.Output();
    EXPECT_NE(host.Output().find("status: Unable to determine engine to run."), std::string::npos)
        << host.Output();

    // A host built from the installed header with pkg-config runs the
    // installed plug-in.
    std::string pc = "PKG_CONFIG_PATH='" + pcdir + "' pkg-config ";
    std::string plugin;
    ASSERT_EQ(Shell(pc + "--variable=plugin vyrmark", &plugin), 0) << plugin;
    plugin.erase(plugin.find_last_not_of('\n') + 1);
    EXPECT_TRUE(IsFile(plugin)) << plugin;
    std::string exe = home / "example_host";
    ASSERT_EQ(Shell(std::string(VYR_C_COMPILER " " VYR_HOST_CFLAGS " -std=c11 -D_DEFAULT_SOURCE '") +
                        prefix.path + "/share/doc/vyrmark/example_host.c' -o '" + exe + "' $(" +
                        pc + "--cflags --libs vyrmark)",
                    &log),
              0)
        << log;
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    vyrtest::Child example({exe, plugin}, {"HOME=" + home.path, "VYRTE_OUT=status installed\\n"});
    EXPECT_EQ(example.Wait(20), 0) << example.Output();
    EXPECT_NE(example.Output().find("status: installed\n"), std::string::npos) << example.Output();
}

// The Debian architecture of the files this build makes, taken from the
// compiler that built this test with the build's flags (-m32 for i386).
#if defined(__x86_64__)
constexpr const char *TARGET_ARCH = "amd64";
#elif defined(__i386__)
constexpr const char *TARGET_ARCH = "i386";
#else
constexpr const char *TARGET_ARCH = nullptr;
#endif

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// The package names of a Depends field, without versions or alternatives.
std::vector<std::string> DependNames(std::string field)
{
    std::vector<std::string> names;
    for (char &c : field)
        if (c == ',' || c == '|')
            c = '\n';
    for (const std::string &entry : Lines(field)) {
        std::istringstream words(entry);
        std::string name;
        if (words >> name)
            names.push_back(name);
    }
    return names;
}

// The package holds everything, is named and labelled for the architecture
// of the files in it, and depends on that architecture's libraries: an i386
// build on x86_64 makes an i386 package, never one labelled amd64 or one that
// pulls in the build machine's 32-bit compatibility packages.
TEST(Package, CPackBuildsADebForTheFilesArchitecture)
{
    if (!TARGET_ARCH)
        GTEST_SKIP() << "no Debian architecture known for this compiler's target";
    vyrtest::TempDir out;
    std::string log;
    ASSERT_EQ(Shell("cpack --config '" VYR_BINARY_DIR "/CPackConfig.cmake' -B '" + out.path + "'", &log), 0)
        << log;
    std::string debs;
    ASSERT_EQ(Shell("cd '" + out.path + "' && ls *.deb", &debs), 0) << debs;
    const std::string name = std::string("vyrmark_" VYR_PROJECT_VERSION "_") + TARGET_ARCH + ".deb";
    ASSERT_EQ(Lines(debs), std::vector<std::string>{name}) << debs;
    const std::string deb = out / name;

    std::string listing;
    ASSERT_EQ(Shell("dpkg-deb -c '" + deb + "'", &listing), 0) << listing;
    for (const char *file : {"./usr/lib/mozilla/plugins/libnpvyr.so", "./usr/bin/vyrhost",
                             "./usr/bin/vyrdemoengine", "./usr/bin/vyrrelease",
                             "./usr/include/vyrmark.h", "/vyrmark.pc",
                             "./usr/share/doc/vyrmark/example_host.c"})
        EXPECT_NE(listing.find(file), std::string::npos) << file << "\n" << listing;
    std::string package;
    ASSERT_EQ(Shell("dpkg-deb -f '" + deb + "' Package", &package), 0) << package;
    EXPECT_EQ(package, "vyrmark\n");

    std::string arch;
    ASSERT_EQ(Shell("dpkg-deb -f '" + deb + "' Architecture", &arch), 0) << arch;
    EXPECT_EQ(arch, std::string(TARGET_ARCH) + "\n");

    // The programs inside are of that architecture: ELF class 1 is 32-bit.
    const std::string root = out / "root";
    ASSERT_EQ(Shell("dpkg-deb -x '" + deb + "' '" + root + "'", &log), 0) << log;
    for (const char *file : {"/usr/lib/mozilla/plugins/libnpvyr.so", "/usr/bin/vyrhost"}) {
        std::string head = vyrtest::ReadFile(root + file).substr(0, 5);
        ASSERT_EQ(head.substr(0, 4), "\x7f" "ELF") << file;
        EXPECT_EQ(head[4], sizeof(void *) == 4 ? 1 : 2) << file;
    }

    std::string depends;
    ASSERT_EQ(Shell("dpkg-deb -f '" + deb + "' Depends", &depends), 0) << depends;
    std::vector<std::string> names = DependNames(depends);
    for (const char *needed : {"libc6", "libstdc++6", "libssl3", "libx11-6"})
        EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end())
            << needed << " missing from " << depends;
    for (const std::string &dep : names) {
        bool multilib = dep.starts_with("lib32") || dep.starts_with("lib64") ||
                        dep.starts_with("libx32") || dep.ends_with("-i386") ||
                        dep.ends_with("-amd64") || dep.find(':') != std::string::npos;
        EXPECT_FALSE(multilib) << dep << " is not a package of " << TARGET_ARCH << ": " << depends;
    }
}

} // namespace
