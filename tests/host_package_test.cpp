// Install and packaging: cmake --install lays out the plug-in where browsers
// look, the tools on the PATH and the header with its pkg-config file; an
// installed host finds the installed plug-in; CPack builds a .deb of it all.
#include "host_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Package, CPackBuildsADebWithEverything)
{
    vyrtest::TempDir out;
    std::string log;
    ASSERT_EQ(Shell("cpack --config '" VYR_BINARY_DIR "/CPackConfig.cmake' -B '" + out.path + "'", &log), 0)
        << log;
    std::string listing;
    ASSERT_EQ(Shell("dpkg-deb -c '" + out.path + "'/vyrmark_*.deb", &listing), 0) << listing;
    for (const char *file : {"./usr/lib/mozilla/plugins/libnpvyr.so", "./usr/bin/vyrhost",
                             "./usr/bin/vyrdemoengine", "./usr/include/vyrmark.h", "/vyrmark.pc",
                             "./usr/share/doc/vyrmark/example_host.c"})
        EXPECT_NE(listing.find(file), std::string::npos) << file << "\n" << listing;
    std::string fields;
    ASSERT_EQ(Shell("dpkg-deb -f '" + out.path + "'/vyrmark_*.deb Package Version Depends", &fields), 0);
    EXPECT_NE(fields.find("Package: vyrmark"), std::string::npos) << fields;
    EXPECT_NE(fields.find("libx11-6"), std::string::npos) << fields;
}

} // namespace
