// The public header for hosts (vyrmark.h): its table and records have the
// library's layout, the shared library serves them, and the README's example
// host builds and runs against it.
#include "host_support.h"
#include "support.h"
#include "vyrmark.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

// The two sides are compiled from different headers, so they are compared through the plain values
// in AbiFacts: addresses, sizes and an offset taken on the library's side.
TEST(PublicHeader, TableAndHooksHaveTheLibrarysLayout)
{
    vyrtest::AbiFacts lib = vyrtest::InternalAbiFacts();
    const PlugHostFuncs *f = Plug_GetFuncs(PLUG_FUNCS_VERSION);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(static_cast<const void *>(f), lib.table);
    EXPECT_EQ(sizeof(PlugHostFuncs), lib.tablesize);
    // A new table entry needs this count, the list below and the list in InternalAbiFacts changed
    // together.
    static_assert(sizeof(PlugHostFuncs) == 15 * sizeof(void *), "fifteen slots");

    // Slot by slot: what the public name reads is the library's function.
    struct Slot {
        const char *name;
        // Entries pair up by index with InternalAbiFacts, so both lists must keep one order. If
        // the public header swapped StartContext and StopContext, entry 3 would hold the address
        // of Plug_StopContext and differ from the library's Plug_StartContext.
        const void *address;
    } slots[] = {
        {"CreateContext", reinterpret_cast<const void *>(f->CreateContext)},
        {"DestroyContext", reinterpret_cast<const void *>(f->DestroyContext)},
        {"LockPlugin", reinterpret_cast<const void *>(f->LockPlugin)},
        {"StartContext", reinterpret_cast<const void *>(f->StartContext)},
        {"StopContext", reinterpret_cast<const void *>(f->StopContext)},
        {"ChangeWindow", reinterpret_cast<const void *>(f->ChangeWindow)},
        {"FindProp", reinterpret_cast<const void *>(f->FindProp)},
        {"SetString", reinterpret_cast<const void *>(f->SetString)},
        {"GetString", reinterpret_cast<const void *>(f->GetString)},
        {"GotString", reinterpret_cast<const void *>(f->GotString)},
        {"SetInteger", reinterpret_cast<const void *>(f->SetInteger)},
        {"GetInteger", reinterpret_cast<const void *>(f->GetInteger)},
        {"SetFloat", reinterpret_cast<const void *>(f->SetFloat)},
        {"GetFloat", reinterpret_cast<const void *>(f->GetFloat)},
        {"SetWString", reinterpret_cast<const void *>(f->SetWString)},
    };
    // Fatal on a mismatch, because the loop indexes lib.slots by this array's count and would read
    // past a shorter list.
    ASSERT_EQ(lib.slots.size(), std::size(slots));
    for (size_t i = 0; i < std::size(slots); i++)
        EXPECT_EQ(slots[i].address, lib.slots[i]) << "slot " << i << " " << slots[i].name;

    EXPECT_EQ(sizeof(PlugHostHooks), lib.hookssize);
    // Equal sizes alone would not show two members of the record swapped.
    EXPECT_EQ(offsetof(PlugHostHooks, statuschanged), lib.hookstatusoffset);
}

TEST(PublicHeader, TheSharedLibraryServesTheTable)
{
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void *lib = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto getfuncs = reinterpret_cast<PlugGetFuncsFunction>(dlsym(lib, "Plug_GetFuncs"));
    ASSERT_NE(getfuncs, nullptr);
    EXPECT_EQ(getfuncs(2), nullptr);
    const PlugHostFuncs *f = getfuncs(PLUG_FUNCS_VERSION);
    ASSERT_NE(f, nullptr);

    PlugHostHooks hooks = {nullptr, nullptr};
    int data = 0;
    PlugContext *ctx = f->CreateContext(&data, &hooks);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(Plug_StatusText(ctx), "");
    EXPECT_EQ(reinterpret_cast<const PlugContextHead *>(ctx)->running, 0);

    // Names match in any letter case, and an unknown name gives -1.
    EXPECT_EQ(f->FindProp(ctx, "SERVER"), 1);
    EXPECT_EQ(f->FindProp(ctx, "nosuch"), -1);
    float version = 0;
    EXPECT_EQ(f->GetFloat(ctx, static_cast<unsigned>(f->FindProp(ctx, "plugver")), &version), 1);
    // The property comes back as a float, so the constant is narrowed too before the exact
    // comparison.
    EXPECT_EQ(version, static_cast<float>(PLUG_VERSION_NUMBER));
    unsigned server = static_cast<unsigned>(f->FindProp(ctx, "server"));
    // The context is not running, so the address is stored for the read below; on a running one it
    // would go to the engine as a connect command.
    EXPECT_EQ(f->SetString(ctx, server, "10.0.0.9:27500"), 1);
    char *text = nullptr;
    ASSERT_EQ(f->GetString(ctx, server, &text), 1);
    EXPECT_STREQ(text, "10.0.0.9:27500");
    // Each text from GetString goes back through GotString before the pointer is reused.
    f->GotString(text);
    ASSERT_EQ(f->GetString(ctx, static_cast<unsigned>(f->FindProp(ctx, "build")), &text), 1);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(text).rfind("VYR ", 0), 0u);
    f->GotString(text);
    // Starts at 7 so that a getter that writes nothing fails the check for 0.
    int32_t running = 7;
    EXPECT_EQ(f->GetInteger(ctx, static_cast<unsigned>(f->FindProp(ctx, "running")), &running), 1);
    EXPECT_EQ(running, 0);
    f->DestroyContext(ctx);
    // The library is not unloaded: it stays resident once loaded.
}

TEST(ExampleHost, TheReadmeShowsTheExampleAsItIs)
{
    std::string example = vyrtest::ReadFile(VYR_SOURCE_DIR "/tools/example_host.c");
    ASSERT_FALSE(example.empty());
    // The whole example must appear byte for byte between the fences, so an edit to either copy
    // must be made in both.
    EXPECT_NE(vyrtest::ReadFile(VYR_SOURCE_DIR "/README.md").find("```c\n" + example + "```\n"),
              std::string::npos)
        << "README.md's C example differs from tools/example_host.c";
}

TEST(ExampleHost, BuildsAndRunsAnEngine)
{
    vyrtest::TempDir home;
    ASSERT_TRUE(vyrtest::InstallEngine(home.path, VYR_TESTENGINE));
    std::string record = home / "record";
    vyrtest::Child example({VYR_EXAMPLE_HOST, VYR_PLUGIN_LIBRARY},
                           {"HOME=" + home.path, "VYRTE_RECORD=" + record,
                            "VYRTE_OUT=status engine says hello\\n"});
    // Waiting comes first: the output and the record are complete only once the example has ended.
    EXPECT_EQ(example.Wait(20), 0) << example.Output();
    EXPECT_EQ(example.Output(), "plug-in version 10500\nstatus: engine says hello\n");
    std::string seen = vyrtest::ReadFile(record);
    // Each fragment is searched for on its own, so the order among the three is not checked, but
    // the three arg lines must be adjacent.
    for (const char *line : {"arg +join\narg 127.0.0.1:27910\narg -q2\n", "in vid_recenter 0 0 640 480 0x0\n",
                             "in quit force\n"})
        EXPECT_NE(seen.find(line), std::string::npos) << line << "\nin:\n" << seen;
}

} // namespace
