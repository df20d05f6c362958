// The library's entry points and the instance callbacks, called by the test
// browser on the real shared library.
#include "browser_fixture.h"

#include <cstring>
#include <dlfcn.h>

namespace testbrowser {
namespace {

// The classic table, newp to setvalue: 60 bytes on i386, 120 on x86_64.
constexpr uint16_t CLASSIC_TABLE = sizeof(void *) == 4 ? 60 : 120;
static_assert(CLASSIC_TABLE == offsetof(NPPluginFuncs, setvalue) + sizeof(void *));

constexpr const char *MIME =
    "text/x-quaketvident:qtv:QTV Stream Description;"
    "application/x-multiviewdemo:mvd:Multiview Demo;"
    "application/x-vyrplugin:vmf:VYR Engine Plugin";

// Browsers ask for the name, description and types while they scan, before
// any NP_Initialize.
TEST(BrowserEntry, DescriptionsAnswerBeforeInitialize)
{
    Browser browser;
    std::string error;
    ASSERT_TRUE(browser.Start(&error)) << error;

    EXPECT_STREQ(browser.NP_GetMIMEDescription(), MIME);
    const char *name = nullptr;
    const char *description = nullptr;
    EXPECT_EQ(browser.NP_GetValue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    EXPECT_EQ(browser.NP_GetValue(nullptr, NPPVpluginDescriptionString, &description),
              NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Vyrmark");
    EXPECT_STREQ(description, "Vyrmark");

    const char *untouched = "untouched";
    const char *value = untouched;
    EXPECT_EQ(browser.NP_GetValue(nullptr, NPPVpluginWindowBool, &value), NPERR_INVALID_PARAM);
    EXPECT_EQ(value, untouched);
    EXPECT_EQ(browser.NP_GetValue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_PARAM);
}

// The plug-in writes no byte of a table too small for it, and no byte past
// setvalue of one big enough.
TEST(BrowserEntry, GetEntryPointsFillsTheClassicTableOnly)
{
    Browser browser;
    std::string error;
    ASSERT_TRUE(browser.Start(&error)) << error;

    struct Case {
        uint16_t offered;
        NPError want;
    };
    const Case cases[] = {
        {CLASSIC_TABLE - 1, NPERR_INVALID_FUNCTABLE_ERROR},
        {0, NPERR_INVALID_FUNCTABLE_ERROR},
        {CLASSIC_TABLE, NPERR_NO_ERROR},
        {sizeof(NPPluginFuncs), NPERR_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offered);
        NPPluginFuncs table;
        std::memset(&table, 0x5a, sizeof table);
        table.size = c.offered;
        NPPluginFuncs before = table;
        ASSERT_EQ(browser.NP_GetEntryPoints(&table), c.want);
        if (c.want != NPERR_NO_ERROR) {
            EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0);
            continue;
        }
        EXPECT_EQ(table.size, CLASSIC_TABLE);
        EXPECT_EQ(table.version, 19);
        EXPECT_NE(table.newp, nullptr);
        EXPECT_NE(table.destroy, nullptr);
        EXPECT_NE(table.setwindow, nullptr);
        EXPECT_NE(table.newstream, nullptr);
        EXPECT_NE(table.destroystream, nullptr);
        EXPECT_NE(table.asfile, nullptr);
        EXPECT_NE(table.writeready, nullptr);
        EXPECT_NE(table.write, nullptr);
        EXPECT_NE(table.print, nullptr);
        EXPECT_NE(table.event, nullptr);
        EXPECT_NE(table.urlnotify, nullptr);
        EXPECT_EQ(table.javaClass, nullptr);
        EXPECT_NE(table.getvalue, nullptr);
        EXPECT_NE(table.setvalue, nullptr);
        EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(&table) + CLASSIC_TABLE,
                              reinterpret_cast<char *>(&before) + CLASSIC_TABLE,
                              sizeof table - CLASSIC_TABLE),
                  0)
            << "a slot past setvalue was written";
    }
    EXPECT_EQ(browser.NP_GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST(BrowserEntry, InitializeRefusesATableTooSmall)
{
    Browser browser;
    std::string error;
    ASSERT_TRUE(browser.Start(&error)) << error;
    EXPECT_EQ(browser.Initialize(CLASSIC_TABLE - 1), NPERR_INVALID_FUNCTABLE_ERROR);
    EXPECT_EQ(browser.pfuncs.newp, nullptr);
    EXPECT_EQ(browser.Initialize(CLASSIC_TABLE), NPERR_NO_ERROR) << vyrtest::LogText();
    EXPECT_EQ(browser.pfuncs.size, CLASSIC_TABLE);
}

// Unloading the library after NP_Shutdown leaves its code in place, for a
// download worker that may still run.
TEST_F(BrowserTest, ShutdownLeavesTheLibraryLoaded)
{
    EXPECT_EQ(browser.NP_Shutdown(), NPERR_NO_ERROR);
    ASSERT_EQ(dlclose(browser.library), 0);
    void *again = dlopen(VYR_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(again, nullptr) << "the library was unloaded";
    browser.library = again;
    // Still usable.
    EXPECT_STREQ(browser.NP_GetMIMEDescription(), MIME);
}

TEST_F(BrowserTest, StreamsAreAcceptedAndDropped)
{
    Element *el = Embed();
    NPP npp = &el->npp;
    NPStream stream{};
    stream.url = "http://127.0.0.1/x.qtv";
    uint16_t stype = NP_ASFILE;
    char type[] = "text/x-quaketvident";
    EXPECT_EQ(browser.pfuncs.newstream(npp, type, &stream, 0, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(stype, NP_ASFILE);
    EXPECT_EQ(browser.pfuncs.writeready(npp, &stream), 8192);
    char data[100] = {};
    EXPECT_EQ(browser.pfuncs.write(npp, &stream, 0, 100, data), 100);
    EXPECT_EQ(browser.pfuncs.write(npp, &stream, 100, 0, data), 0);
    browser.pfuncs.asfile(npp, &stream, "/nonexistent");
    EXPECT_EQ(browser.pfuncs.destroystream(npp, &stream, NPRES_DONE), NPERR_NO_ERROR);
    browser.pfuncs.urlnotify(npp, stream.url, NPRES_DONE, nullptr);
    browser.pfuncs.print(npp, nullptr);
    EXPECT_EQ(browser.pfuncs.event(npp, nullptr), 0);
    NPBool flag = 7;
    EXPECT_EQ(browser.pfuncs.setvalue(npp, NPNVprivateModeBool, &flag), NPERR_INVALID_PARAM);
    EXPECT_EQ(browser.pfuncs.getvalue(npp, NPPVpluginNeedsXEmbed, &flag), NPERR_INVALID_PARAM);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(browser.pfuncs.getvalue(npp, NPPVpluginScriptableNPObject, nullptr),
              NPERR_INVALID_PARAM);
}

TEST_F(BrowserTest, NewAndDestroyRefuseWrongInstances)
{
    Element *el = browser.AddElement(20, 20, 100, 100);
    char type[] = "application/x-vyrplugin";
    // Neither embedded nor full page: nothing is made.
    EXPECT_EQ(browser.pfuncs.newp(type, &el->npp, 3, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_PLUGIN_ERROR);
    EXPECT_EQ(el->npp.pdata, nullptr);
    EXPECT_EQ(browser.pfuncs.newp(type, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(browser.pfuncs.destroy(&el->npp, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(browser.pfuncs.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(browser.pfuncs.setwindow(&el->npp, &el->npwindow), NPERR_INVALID_INSTANCE_ERROR);

    // A second NPP_New on one instance keeps the first context.
    ASSERT_EQ(browser.New(el, {}, NP_FULL), NPERR_NO_ERROR);
    void *context = el->npp.pdata;
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(browser.pfuncs.newp(type, &el->npp, NP_EMBED, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(el->npp.pdata, context);

    EXPECT_EQ(browser.Destroy(el), NPERR_NO_ERROR);
    EXPECT_EQ(el->npp.pdata, nullptr);
    EXPECT_EQ(browser.Destroy(el), NPERR_INVALID_INSTANCE_ERROR);
}

// Attributes go through the property table in the page's order: later ones
// win, unknown ones and those that only reach a running engine are dropped.
TEST_F(BrowserTest, AttributesApplyInOrder)
{
    Element *el = Embed({{"SeRvEr", "first.example:27500"},
                         {"width", "640"},
                         {"playername", "bob"},
                         {"fullscreen", "1"},
                         {"startserver", "second.example:27501"},
                         {"game", "q2"}});
    NPObject *obj = browser.ScriptObject(el);
    ASSERT_NE(obj, nullptr);
    NPVariant v{};
    ASSERT_TRUE(browser.GetProperty(obj, browser.Id("server"), &v));
    EXPECT_EQ(Text(v), "second.example:27501");
    browser.ReleaseVariant(&v);
    browser.ReleaseObject(obj);

    // The engine is launched with what the attributes set.
    ASSERT_EQ(browser.Click(el, 1), true);
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window))) << vyrtest::LogText();
    EXPECT_TRUE(engine.Has("arg +join"));
    EXPECT_TRUE(engine.Has("arg second.example:27501"));
    EXPECT_TRUE(engine.Has("arg -q2"));
    EXPECT_FALSE(engine.Has("in name \"bob\""));
    EXPECT_FALSE(engine.Has("arg first.example:27500"));
}

// running=1 as an attribute starts the engine in NPP_New, before the browser
// has given a window: the engine is told of no window.
TEST_F(BrowserTest, RunningAttributeStartsBeforeAnyWindow)
{
    Element *el = browser.AddElement(20, 20, 100, 100);
    ASSERT_EQ(browser.New(el, {{"running", "1"}}), NPERR_NO_ERROR);
    EXPECT_TRUE(EngineGot(WindowCommand(0, 0, 0))) << vyrtest::LogText();
    EXPECT_EQ(Running(el), 1);
}

} // namespace
} // namespace testbrowser
