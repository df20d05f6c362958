// Clicks in the element's window: real button events from XTest, dispatched
// by Xt's own event loop to the handler the plug-in put on the widget.
#include "browser_fixture.h"

#include <X11/Intrinsic.h>

namespace testbrowser {
namespace {

// A left click starts the engine, whose first command carries the window the
// browser gave; a new size of the same window reaches the running engine.
TEST_F(BrowserTest, LeftClickStartsTheEngineInTheWindow)
{
    Element *el = Embed({{"server", "127.0.0.1:27500"}});
    EXPECT_EQ(Running(el), 0);
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window))) << vyrtest::LogText();
    EXPECT_EQ(Running(el), 1);
    EXPECT_EQ(engine.Lines().at(1).rfind("arg ", 0), 0u);

    el->width = 320;
    el->height = 240;
    ASSERT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
    EXPECT_TRUE(EngineGot(WindowCommand(320, 240, el->window)));
    EXPECT_EQ(engine.Engines(), 1) << "one engine only";
}

TEST_F(BrowserTest, RightClickAndMotionDoNothing)
{
    Element *el = Embed();
    ASSERT_TRUE(browser.Click(el, 3));
    ASSERT_TRUE(browser.Move(el));
    ASSERT_TRUE(browser.Click(el, 2));
    // The handler has run for each of them; none started anything.
    EXPECT_EQ(Running(el), 0);
    EXPECT_TRUE(engine.Lines().empty());
    // The same handler does start on the left button.
    ASSERT_TRUE(browser.Click(el, 1));
    EXPECT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
}

// Two single-instance elements: a click in the second while the first runs
// stops the first and starts nothing; the next click starts the second.
TEST_F(BrowserTest, SecondElementTakesOverAfterTheFirstStops)
{
    Element *first = Embed({}, 20, 20, 200, 120);
    Element *second = Embed({}, 300, 20, 160, 100);
    ASSERT_TRUE(browser.Click(first, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, first->window)));

    ASSERT_TRUE(browser.Click(second, 1));
    EXPECT_TRUE(EngineGot("in quit force")) << vyrtest::LogText();
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Running(first) == 0; }));
    EXPECT_EQ(Running(second), 0);
    EXPECT_FALSE(engine.Has(WindowCommand(160, 100, second->window)));

    ASSERT_TRUE(browser.Click(second, 1));
    EXPECT_TRUE(EngineGot(WindowCommand(160, 100, second->window)));
    EXPECT_EQ(Running(second), 1);
    EXPECT_EQ(Running(first), 0);
}

TEST_F(BrowserTest, DestroyWhileTheEngineRunsStopsIt)
{
    Element *el = Embed();
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
    // NPP_Destroy returns once the session has ended.
    EXPECT_EQ(browser.Destroy(el), NPERR_NO_ERROR);
    EXPECT_EQ(el->npp.pdata, nullptr);
    EXPECT_TRUE(EngineGot("in quit force"));
}

// Once the instance is gone its handler is off the widget: a click reaches
// only the browser's own handler, and nothing touches the released context.
TEST_F(BrowserTest, ClickAfterDestroyDoesNothing)
{
    Element *ran = Embed({}, 20, 20, 200, 120);
    Element *idle = Embed({}, 300, 20, 160, 100);
    ASSERT_TRUE(browser.Click(ran, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, ran->window)));
    ASSERT_EQ(browser.Destroy(ran), NPERR_NO_ERROR);
    ASSERT_EQ(browser.Destroy(idle), NPERR_NO_ERROR);
    size_t lines = engine.Lines().size();

    ASSERT_TRUE(browser.Click(ran, 1));
    ASSERT_TRUE(browser.Click(idle, 1));
    ASSERT_TRUE(browser.Click(idle, 1));
    EXPECT_EQ(engine.Lines().size(), lines);
}

// Without a real window there is nothing to record or watch; a later real
// window works as usual.
TEST_F(BrowserTest, SetWindowWithoutAWindowRecordsNothing)
{
    Element *el = browser.AddElement(20, 20, 200, 120);
    ASSERT_EQ(browser.New(el, {}), NPERR_NO_ERROR);
    EXPECT_EQ(browser.pfuncs.setwindow(&el->npp, nullptr), NPERR_NO_ERROR);

    // A window id of 0, and a real window without its X data.
    NPSetWindowCallbackStruct wsinfo{NP_SETWINDOW, browser.display, nullptr, 0, 24};
    NPWindow bare{};
    bare.width = 200;
    bare.height = 120;
    bare.ws_info = &wsinfo;
    EXPECT_EQ(browser.pfuncs.setwindow(&el->npp, &bare), NPERR_NO_ERROR);
    bare.window = reinterpret_cast<void *>(static_cast<uintptr_t>(el->window));
    bare.ws_info = nullptr;
    EXPECT_EQ(browser.pfuncs.setwindow(&el->npp, &bare), NPERR_NO_ERROR);

    // A window that no Xt widget owns.
    unsigned long real = el->window;
    el->window = browser.PlainWindow(500, 300, 100, 80);
    EXPECT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
    el->window = real;

    // Nothing was hooked: a click in the element's widget starts nothing.
    ASSERT_TRUE(browser.Click(el, 1));
    EXPECT_EQ(Running(el), 0);

    // Nothing was recorded: started by a script, the engine gets no window.
    NPObject *obj = browser.ScriptObject(el);
    ASSERT_TRUE(browser.SetProperty(obj, browser.Id("running"), BoolValue(true)));
    ASSERT_TRUE(EngineGot(WindowCommand(0, 0, 0))) << vyrtest::LogText();
    ASSERT_TRUE(browser.SetProperty(obj, browser.Id("running"), BoolValue(false)));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Running(el) == 0; }));
    browser.ReleaseObject(obj);

    // A real window now: recorded and hooked.
    ASSERT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
    ASSERT_TRUE(browser.Click(el, 1));
    EXPECT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
}

// The browser swaps the element's widget: the old one is destroyed while the
// instance lives, the new one gets the handler, and the instance's end takes
// the handler off the new one without reaching into the old one.
TEST_F(BrowserTest, SwappedWidgetGetsTheHandler)
{
    Element *el = Embed();
    unsigned long old = el->window;
    browser.ReplaceWidget(el, true);
    ASSERT_NE(el->window, old);
    ASSERT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
    ASSERT_EQ(browser.Destroy(el), NPERR_NO_ERROR);
    size_t lines = engine.Lines().size();
    ASSERT_TRUE(browser.Click(el, 1));
    EXPECT_EQ(engine.Lines().size(), lines);
    // A widget destroyed after the instance's end is no trouble either.
    browser.ReplaceWidget(el, false);
}

// The browser's own Xt handlers on the widget select events the plug-in
// has no use for (here exposure, structure and key events). The plug-in's
// selection comes beside them, not in their place: the browser still gets
// its exposures after the window was given, and given again with a new size,
// and once the instance has ended the window selects what the browser's
// handlers select, nothing of the plug-in's.
TEST_F(BrowserTest, WindowKeepsTheBrowsersOwnSelection)
{
    Element *el = browser.AddElement(20, 20, 200, 120);
    auto *widget = static_cast<Widget>(el->widget);
    auto *dpy = static_cast<Display *>(browser.display);
    int exposures = 0;
    XtAddEventHandler(
        widget, ExposureMask | StructureNotifyMask | KeyPressMask, False,
        [](Widget, XtPointer data, XEvent *event, Boolean *) {
            if (event->type == Expose)
                ++*static_cast<int *>(data);
        },
        &exposures);
    const long browsers = static_cast<long>(XtBuildEventMask(widget));
    auto selected = [&] {
        XWindowAttributes attr;
        XGetWindowAttributes(dpy, el->window, &attr);
        return attr.your_event_mask;
    };
    auto exposed = [&] {
        int before = exposures;
        XClearArea(dpy, el->window, 0, 0, 0, 0, True);
        return browser.Pump([&] { return exposures > before; }, 5);
    };
    ASSERT_TRUE(exposed());

    ASSERT_EQ(browser.New(el, {}), NPERR_NO_ERROR);
    for (int width : {200, 320}) {
        el->width = width;
        ASSERT_EQ(browser.SetWindow(el), NPERR_NO_ERROR);
        EXPECT_EQ(selected() & browsers, browsers) << "width " << width;
        EXPECT_TRUE(exposed()) << "width " << width;
    }
    // The plug-in's own handler still starts the engine.
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(320, 120, el->window)));

    ASSERT_EQ(browser.Destroy(el), NPERR_NO_ERROR);
    EXPECT_EQ(selected(), browsers);
    EXPECT_TRUE(exposed());
}

// The browser gives an instance another window while its first widget
// lives on, and may hand that widget to the next instance: a click there
// belongs to whoever has the widget now, never to the instance that left it.
TEST_F(BrowserTest, InstanceThatMovedLeavesItsOldWidget)
{
    Element *first = browser.AddElement(20, 20, 200, 120);
    Element *second = browser.AddElement(300, 20, 160, 100);
    Element *third = browser.AddElement(20, 200, 180, 110);
    // Gives the instance of el the window of the element at.
    auto give = [&](Element *el, Element *at) {
        unsigned long own = el->window;
        int width = el->width, height = el->height;
        el->window = at->window;
        el->width = at->width;
        el->height = at->height;
        NPError err = browser.SetWindow(el);
        el->window = own;
        el->width = width;
        el->height = height;
        return err;
    };
    ASSERT_EQ(browser.New(first, {}), NPERR_NO_ERROR);
    ASSERT_EQ(browser.SetWindow(first), NPERR_NO_ERROR);
    ASSERT_EQ(give(first, second), NPERR_NO_ERROR);

    // The left widget starts nothing; the one given last starts the engine.
    ASSERT_TRUE(browser.Click(first, 1));
    EXPECT_EQ(Running(first), 0);
    ASSERT_TRUE(browser.Click(second, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(160, 100, second->window))) << vyrtest::LogText();
    NPObject *obj = browser.ScriptObject(first);
    ASSERT_TRUE(browser.SetProperty(obj, browser.Id("running"), BoolValue(false)));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Running(first) == 0; }));
    browser.ReleaseObject(obj);

    // The next instance gets the first widget: its click starts it alone.
    ASSERT_EQ(browser.New(third, {}), NPERR_NO_ERROR);
    ASSERT_EQ(give(third, first), NPERR_NO_ERROR);
    ASSERT_TRUE(browser.Click(first, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, first->window))) << vyrtest::LogText();
    EXPECT_EQ(Running(third), 1);
    EXPECT_EQ(Running(first), 0);
    EXPECT_EQ(engine.Count("in quit force"), 1) << "the new engine was not told to quit";
}

} // namespace
} // namespace testbrowser

namespace testbrowser {
namespace {

// A click on the running engine stops it; a second click while it ends (a
// double click) starts nothing, and the next click after the end starts it.
TEST_F(BrowserTest, ASecondClickWhileTheEngineEndsStartsNothing)
{
    vyrtest::ScopedEnv mode("VYRTE_MODE", "ignorequit"); // ends a second after the stop
    Element *el = Embed();
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot(WindowCommand(200, 120, el->window)));
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(EngineGot("in quit force"));
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(vyrtest::WaitFor([&] { return Running(el) == 0; }));
    EXPECT_EQ(engine.Engines(), 1);
    ASSERT_TRUE(browser.Click(el, 1));
    EXPECT_TRUE(vyrtest::WaitFor([&] { return engine.Engines() == 2; }));
}

} // namespace
} // namespace testbrowser
