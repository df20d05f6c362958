// Loading shared libraries by short name, all symbols or nothing.
#include "support.h"
#include "sys_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Loads a small fixture library through Sys_LoadLibrary and checks the handle, the function
// pointers filled from a symbol table and the text left in the log. A table pairs the address of a
// file-level pointer with a symbol name and ends at a pair of nulls. The pointers are preset to
// null or to a marker before a load, so their values afterwards show which entries were reached.
const std::string fixture = std::string(VYR_LOADERTEST_DIR) + "/libvyrloadertest";

int (*first)();
int (*second)();
int (*third)();

// The address of a local static is never null and belongs to no function of the fixture, so a
// pointer that still holds it was not written. It is only compared, never called.
void *Sentinel()
{
    static int x;
    return &x;
}

TEST(Loader, AppendsSoEndingAndFillsTable)
{
    first = third = nullptr;
    LibSymbol table[] = {{reinterpret_cast<void **>(&first), "vyrtest_first"},
                         {reinterpret_cast<void **>(&third), "vyrtest_third"},
                         {nullptr, nullptr}};
    void *lib = Sys_LoadLibrary(fixture.c_str(), table);
    ASSERT_NE(lib, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(first(), 1);
    EXPECT_EQ(third(), 3);
    Sys_CloseLibrary(lib);
}

TEST(Loader, FallsBackToTheBareName)
{
    // "<name>.so.so" does not exist; the name as given does.
    void *lib = Sys_LoadLibrary((fixture + ".so").c_str(), nullptr);
    EXPECT_NE(lib, nullptr);
    Sys_CloseLibrary(lib);
}

TEST(Loader, MissingLibraryLogsTheLoaderError)
{
    vyrtest::StderrCapture err;
    EXPECT_EQ(Sys_LoadLibrary("/nonexistent/libvyrnothing", nullptr), nullptr);
    std::string log = vyrtest::LogText();
    EXPECT_NE(log.find("/nonexistent/libvyrnothing"), std::string::npos) << log;
    EXPECT_EQ(log.find(".so.so"), std::string::npos) << "only the second error is reported";
    EXPECT_EQ(log.back(), '\n');
}

TEST(Loader, MissingSecondSymbolFailsWithoutLookingFurther)
{
    first = nullptr;
    second = reinterpret_cast<int (*)()>(Sentinel());
    third = reinterpret_cast<int (*)()>(Sentinel());
    LibSymbol table[] = {{reinterpret_cast<void **>(&first), "vyrtest_first"},
                         {reinterpret_cast<void **>(&second), "vyrtest_second"},
                         {reinterpret_cast<void **>(&third), "vyrtest_third"},
                         {nullptr, nullptr}};
    vyrtest::StderrCapture err;
    EXPECT_EQ(Sys_LoadLibrary(fixture.c_str(), table), nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(third), Sentinel()) << "the third entry was looked up";
    // This compares the whole log, which is cleared only when the test environment is set up, so
    // no earlier test of the same process may have logged anything.
    EXPECT_EQ(vyrtest::LogText(), "Unable to find symbol \"vyrtest_second\" in \"" + fixture +
                                      "\"\n");
}

TEST(Loader, EmptyTableGivesTheHandle)
{
    LibSymbol table[] = {{nullptr, nullptr}};
    void *lib = Sys_LoadLibrary(fixture.c_str(), table);
    EXPECT_NE(lib, nullptr);
    Sys_CloseLibrary(lib);
    Sys_CloseLibrary(nullptr);
}

} // namespace
