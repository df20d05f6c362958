// The fixture of the browser tests: an engine home, then a started browser
// with the plug-in initialised. At the end every instance is destroyed and
// its objects torn down as a browser does, and the browser must hold none of
// its memory or objects any more: what the plug-in took, it gave back.
#ifndef VYR_BROWSER_FIXTURE_H
#define VYR_BROWSER_FIXTURE_H

#include "testbrowser.h"

#include <gtest/gtest.h>

namespace testbrowser {

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(browser.Start(&error)) << error;
        ASSERT_EQ(browser.Initialize(), NPERR_NO_ERROR) << vyrtest::LogText();
    }

    void TearDown() override
    {
        for (auto &el : browser.elements) {
            if (el->live) {
                EXPECT_EQ(browser.Destroy(el.get()), NPERR_NO_ERROR);
                browser.InvalidateObjects(el.get());
            }
        }
        EXPECT_EQ(browser.LiveObjects(), 0u) << "objects the page still holds";
        EXPECT_EQ(browser.LiveBlocks(), 0u) << "browser memory never given back";
        EXPECT_EQ(browser.badfrees, 0);
        EXPECT_EQ(browser.badreleases, 0);
        // Every browser call and every X request on the browser's display
        // came from the main thread, whatever the sessions did meanwhile.
        EXPECT_EQ(browser.offmain.load(), 0) << Joined(browser.offmaincalls);
        EXPECT_EQ(browser.xoffmain.load(), 0) << "X requests from another thread";
    }

    static std::string Joined(const std::vector<std::string> &names)
    {
        std::string all;
        for (const std::string &name : names)
            all += name + " ";
        return all;
    }

    // A new element with an instance (attributes given) and its window.
    Element *Embed(const Attributes &attrs = {}, int x = 20, int y = 20, int width = 200,
                   int height = 120)
    {
        Element *el = browser.AddElement(x, y, width, height);
        EXPECT_EQ(browser.New(el, attrs), NPERR_NO_ERROR);
        EXPECT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
        return el;
    }

    // Reads "running" through a fresh script object: -1 when the read fails.
    int Running(Element *el)
    {
        NPObject *obj = browser.ScriptObject(el);
        NPVariant v{};
        int result = -1;
        if (obj && browser.GetProperty(obj, browser.Id("running"), &v) &&
            v.type == NPVariantType_Int32)
            result = v.value.intValue;
        browser.ReleaseVariant(&v);
        browser.ReleaseObject(obj);
        return result;
    }

    // Waits for the engine to record line.
    bool EngineGot(const std::string &line, int count = 1)
    {
        return vyrtest::WaitFor([&] { return engine.Count(line) >= count; });
    }

    EngineHome engine; // lives longer than the browser and its engines
    Browser browser;
};

} // namespace testbrowser

#endif
