// The scriptable object, reached as a page's script reaches it: made by the
// browser's own createobject, named by the browser's identifiers, its texts in
// the browser's memory.
#include "browser_fixture.h"

#include <cmath>

namespace testbrowser {
namespace {

class ScriptTest : public BrowserTest {
protected:
    void SetUp() override
    {
        BrowserTest::SetUp();
        if (HasFatalFailure())
            return;
        el = Embed();
        obj = browser.ScriptObject(el);
        ASSERT_NE(obj, nullptr);
    }
    void TearDown() override
    {
        browser.ReleaseObject(obj);
        BrowserTest::TearDown();
    }

    // Reads name; the value's memory is the test's until ReleaseVariant.
    bool Get(const char *name, NPVariant *v) { return browser.GetProperty(obj, browser.Id(name), v); }
    bool Set(const char *name, const NPVariant &v)
    {
        return browser.SetProperty(obj, browser.Id(name), v);
    }
    std::string GetText(const char *name)
    {
        NPVariant v{};
        std::string text = Get(name, &v) ? Text(v) : "(read failed)";
        browser.ReleaseVariant(&v);
        return text;
    }
    double GetDouble(const char *name)
    {
        NPVariant v{};
        double d = Get(name, &v) && v.type == NPVariantType_Double ? v.value.doubleValue : NAN;
        browser.ReleaseVariant(&v);
        return d;
    }

    Element *el = nullptr;
    NPObject *obj = nullptr;
};

TEST_F(ScriptTest, ObjectComesFromTheBrowsersCreateObject)
{
    EXPECT_EQ(browser.LiveObjects(), 1u);
    EXPECT_EQ(obj->referenceCount, 1u);
    // A new object for every request, both on the same context.
    NPObject *other = browser.ScriptObject(el);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, obj);
    EXPECT_EQ(other->_class, obj->_class);
    ASSERT_TRUE(browser.SetProperty(other, browser.Id("server"), StringValue("a.example:1")));
    EXPECT_EQ(GetText("server"), "a.example:1");
    browser.ReleaseObject(other);
    EXPECT_EQ(browser.LiveObjects(), 1u);
}

TEST_F(ScriptTest, PropertiesAreTheTableRowsAndThereAreNoMethods)
{
    struct Row {
        const char *name;
        bool has;
    };
    const Row rows[] = {
        {"server", true},   {"SERVER", true},   {"skin", true},       {"", true},
        {"running", true},  {"Build", true},    {"name", false},      {"vid_fullscreen", false},
        {"width", false},   {"cl_download_mapsrc", false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(browser.HasProperty(obj, row.name), row.has) << row.name;
        EXPECT_FALSE(browser.HasMethod(obj, row.name)) << row.name;
    }
    // An integer identifier has no text, so it names nothing.
    NPIdentifier number = browser.IntId(1);
    EXPECT_FALSE(obj->_class->hasProperty(obj, number));
    NPVariant v{};
    EXPECT_FALSE(browser.GetProperty(obj, number, &v));
    EXPECT_FALSE(browser.SetProperty(obj, number, IntValue(1)));

    EXPECT_FALSE(obj->_class->invoke(obj, browser.Id("server"), nullptr, 0, &v));
    EXPECT_FALSE(obj->_class->invokeDefault(obj, nullptr, 0, &v));
    EXPECT_FALSE(obj->_class->removeProperty(obj, browser.Id("server")));
    EXPECT_FALSE(obj->_class->construct(obj, nullptr, 0, &v));
    NPIdentifier *ids = nullptr;
    uint32_t count = 0;
    EXPECT_FALSE(obj->_class->enumerate(obj, &ids, &count));
    EXPECT_EQ(obj->_class->structVersion, 3u);
}

TEST_F(ScriptTest, ReadsGiveEachPropertysType)
{
    NPVariant v{};
    ASSERT_TRUE(Get("running", &v));
    EXPECT_EQ(v.type, NPVariantType_Int32);
    EXPECT_EQ(v.value.intValue, 0);

    ASSERT_TRUE(Get("plugver", &v));
    EXPECT_EQ(v.type, NPVariantType_Double);
    EXPECT_EQ(v.value.doubleValue, 10500.0);

    ASSERT_TRUE(Get("multiple", &v));
    EXPECT_EQ(v.type, NPVariantType_Double);
    EXPECT_EQ(v.value.doubleValue, 0.0);

    // The empty text is a string without characters.
    ASSERT_TRUE(Get("server", &v));
    EXPECT_EQ(v.type, NPVariantType_String);
    EXPECT_EQ(v.value.stringValue.UTF8Characters, nullptr);
    EXPECT_EQ(v.value.stringValue.UTF8Length, 0u);

    // A text lives in browser memory, which the browser releases.
    ASSERT_TRUE(Get("build", &v));
    ASSERT_EQ(v.type, NPVariantType_String);
    EXPECT_EQ(v.value.stringValue.UTF8Length, 24u);
    EXPECT_TRUE(browser.OwnsBlock(v.value.stringValue.UTF8Characters));
    EXPECT_EQ(Text(v).rfind("VYR ", 0), 0u);
    browser.ReleaseVariant(&v);

    // No getter of any kind.
    for (const char *name : {"join", "playername", "password", "width"}) {
        EXPECT_FALSE(Get(name, &v)) << name;
        browser.ReleaseVariant(&v);
    }
}

TEST_F(ScriptTest, WritesOfEveryTypeAndTheRefusedOnes)
{
    EXPECT_TRUE(Set("server", StringValue("b.example:27500")));
    EXPECT_EQ(GetText("server"), "b.example:27500");
    // Refused by the property table, yet answered true: nothing changes.
    EXPECT_TRUE(Set("server", IntValue(5)));
    EXPECT_TRUE(Set("server", StringValue("bad;text")));
    EXPECT_TRUE(Set("playername", StringValue("bob")));
    EXPECT_EQ(GetText("server"), "b.example:27500");

    EXPECT_TRUE(Set("multiple", DoubleValue(1.0)));
    EXPECT_EQ(GetDouble("multiple"), 1.0);
    EXPECT_TRUE(Set("multiple", BoolValue(false)));
    EXPECT_EQ(GetDouble("multiple"), 0.0);
    EXPECT_TRUE(Set("multiple", IntValue(7)));
    EXPECT_EQ(GetDouble("multiple"), 1.0);
    EXPECT_TRUE(Set("multiple", StringValue("0")));
    EXPECT_EQ(GetDouble("multiple"), 0.0);
    EXPECT_TRUE(Set("availver", DoubleValue(1e300))); // beyond a float: no trouble

    // A script string is not NUL-ended: only its length counts.
    NPVariant cut = StringValue("c.example:1XYZ");
    cut.value.stringValue.UTF8Length -= 3;
    EXPECT_TRUE(Set("server", cut));
    EXPECT_EQ(GetText("server"), "c.example:1");

    NPObject *plain = browser.CreatePlainObject(&el->npp);
    for (const NPVariant &value : {VoidValue(), NullValue(), ObjectValue(plain)}) {
        EXPECT_FALSE(Set("server", value)) << value.type;
        EXPECT_FALSE(Set("running", value)) << value.type;
    }
    browser.ReleaseObject(plain);
    EXPECT_FALSE(Set("nosuchproperty", StringValue("x")));
    EXPECT_EQ(GetText("server"), "c.example:1");
    EXPECT_EQ(Running(el), 0);
}

TEST_F(ScriptTest, RunningStartsAndStopsTheEngine)
{
    EXPECT_TRUE(Set("running", BoolValue(true)));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window))) << vyrtest::LogText();
    EXPECT_EQ(Running(el), 1);
    // While it runs a server write goes to the engine, and one right after
    // it does not block.
    EXPECT_TRUE(Set("server", StringValue("d.example:27500")));
    EXPECT_TRUE(Set("server", StringValue("e.example:27500")));
    EXPECT_TRUE(EngineGot("in connect \"d.example:27500\""));
    EXPECT_TRUE(EngineGot("in connect \"e.example:27500\""));

    EXPECT_TRUE(Set("running", BoolValue(false)));
    EXPECT_TRUE(EngineGot("in quit force"));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Running(el) == 0; }));

    // The text 1 starts it too.
    EXPECT_TRUE(Set("running", StringValue("1")));
    EXPECT_TRUE(EngineGot(WindowCommand(200, 120, el->window), 2));
}

// The page reads the status text the engine sent; a write answers true and
// changes nothing.
TEST_F(ScriptTest, StatusIsTheEnginesTextAndReadOnly)
{
    EXPECT_EQ(GetText("status"), "");
    vyrtest::ScopedEnv out("VYRTE_OUT", "status Loading maps\\n");
    EXPECT_TRUE(Set("running", BoolValue(true)));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return GetText("status") == "Loading maps"; }));
    EXPECT_TRUE(Set("status", StringValue("forged")));
    EXPECT_TRUE(Set("status", IntValue(1)));
    EXPECT_EQ(GetText("status"), "Loading maps");
}

// Every name text the browser hands out comes back to it, so a page that
// polls does not make the browser's memory grow.
TEST_F(ScriptTest, PollingGivesEveryNameTextBack)
{
    NPVariant v{};
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(Get(i % 2 ? "running" : "build", &v));
        browser.ReleaseVariant(&v);
        EXPECT_FALSE(Get("join", &v));
        browser.HasProperty(obj, "server");
        Set("multiple", IntValue(i % 2));
    }
    EXPECT_GE(browser.identifiertexts, 800);
    EXPECT_EQ(browser.LiveBlocks(), 0u);
}

TEST_F(ScriptTest, ReadFailsWhenBrowserMemoryRunsOut)
{
    NPVariant v{};
    // The name's text is had, its copy of the value is not.
    browser.allocsleft = 1;
    EXPECT_FALSE(Get("build", &v));
    browser.allocsleft = 0;
    EXPECT_FALSE(Get("running", &v));
    browser.allocsleft = -1;
    EXPECT_TRUE(Get("running", &v));
}

// The browser invalidates objects it still holds when their instance ends:
// reads fail, writes to known names answer true and change nothing.
TEST_F(ScriptTest, InvalidatedObjectTouchesNothing)
{
    NPObject *other = browser.ScriptObject(el);
    ASSERT_TRUE(Set("server", StringValue("f.example:1")));
    other->_class->invalidate(other);
    NPVariant v{};
    EXPECT_FALSE(browser.GetProperty(other, browser.Id("running"), &v));
    EXPECT_FALSE(browser.GetProperty(other, browser.Id("server"), &v));
    EXPECT_TRUE(browser.SetProperty(other, browser.Id("server"), StringValue("g.example:1")));
    EXPECT_TRUE(browser.SetProperty(other, browser.Id("running"), BoolValue(true)));
    EXPECT_TRUE(browser.HasProperty(other, "server"));
    EXPECT_EQ(GetText("server"), "f.example:1");
    EXPECT_EQ(Running(el), 0);
    browser.ReleaseObject(other);
}

// Between NPP_Destroy and the browser's teardown of the objects a script may
// still reach the object: it finds no context, and touches no freed memory.
TEST_F(ScriptTest, ObjectOutlivingItsInstanceTouchesNothing)
{
    ASSERT_TRUE(Set("running", BoolValue(true)));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
    ASSERT_EQ(browser.Destroy(el), NPERR_NO_ERROR);

    NPVariant v{};
    EXPECT_FALSE(Get("running", &v));
    EXPECT_FALSE(Get("server", &v));
    EXPECT_TRUE(Set("server", StringValue("h.example:1")));
    EXPECT_TRUE(Set("running", BoolValue(true)));
    EXPECT_TRUE(browser.HasProperty(obj, "running"));
    EXPECT_EQ(engine.Engines(), 1);

    // The browser's teardown: invalidate and deallocate, whatever the count.
    browser.InvalidateObjects(el);
    obj = nullptr;
    EXPECT_EQ(browser.LiveObjects(), 0u);
}

} // namespace
} // namespace testbrowser
