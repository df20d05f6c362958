// The browser's own proxy: the binding asks the browser, on its main
// thread, for the proxy of the engine's URL, and the engine download goes
// the way it answers; without an answer the environment's rules apply.
#include "browser_fixture.h"
#include "gateserver.h"
#include "tinyproxyrun.h"

#include <optional>
#include <string>

namespace testbrowser {
namespace {

// Where http_proxy points: unset, the test's tinyproxy, or a server that
// must see no connection.
enum class EnvProxy { Unset, Tinyproxy, Decoy };

struct ProxyCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    // "{P}" stands for the tinyproxy's address; none: the call fails.
    std::optional<std::string> answer;
    EnvProxy env;
    bool through; // the engine came through the tinyproxy
    const char *logged; // a line the log must hold, or null
};

void PrintTo(const ProxyCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrowserProxyTest : public BrowserTest, public ::testing::WithParamInterface<ProxyCase> {};

std::string WithProxy(std::string text, const std::string &address)
{
    // Replaces every "{P}", searching from the start each time. The address must not contain "{P}"
    // itself, or the loop would not end.
    for (size_t at; (at = text.find("{P}")) != std::string::npos;)
        text.replace(at, 3, address);
    return text;
}

TEST_P(BrowserProxyTest, TheEngineGoesTheWayTheBrowserSays)
{
    const ProxyCase &c = GetParam();
    if (!TinyProxyRun::Installed())
        GTEST_SKIP() << "tinyproxy is not installed";
    TinyProxyRun proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.error;
    GateServer upstream(vyrtest::ReadFile(VYR_TESTENGINE));
    // Its content does not matter; only its connection count is looked at.
    GateServer decoy("");
    ASSERT_GT(upstream.port, 0);
    ASSERT_GT(decoy.port, 0);
    std::string envproxy;
    if (c.env == EnvProxy::Tinyproxy)
        envproxy = "http://" + proxy.Address();
    else if (c.env == EnvProxy::Decoy)
        envproxy = "http://127.0.0.1:" + std::to_string(decoy.port);
    // For EnvProxy::Unset a null pointer is passed, not an empty text.
    vyrtest::ScopedEnv http("http_proxy", envproxy.empty() ? nullptr : envproxy.c_str());
    vyrtest::ScopedEnv all("all_proxy", nullptr), ALL("ALL_PROXY", nullptr);
    vyrtest::ScopedEnv no("no_proxy", nullptr), NO("NO_PROXY", nullptr);
    // Removes an engine left in the test's home, so that the click has to download one.
    unlink((engine.home / ".vyr/curtestgl").c_str());
    vyrtest::ScopedEnv url("VYR_ENGINE_URL", upstream.Url().c_str());
    // The hash of the very file upstream serves, so a complete download matches it.
    vyrtest::ScopedEnv sha("VYR_ENGINE_SHA256", Sha256File(VYR_TESTENGINE).c_str());
    // No answer leaves proxyanswer alone and the call fails, while an empty text is set as an
    // answer with no entries. Both are cases below.
    if (c.answer)
        browser.proxyanswer = WithProxy(*c.answer, proxy.Address());

    Element *el = Embed();
    ASSERT_TRUE(browser.Click(el, 1));
    ASSERT_TRUE(browser.Pump([&] { return engine.Engines() == 1; }, 20)) << vyrtest::LogText();

    std::vector<std::string> requests = upstream.Requests();
    ASSERT_FALSE(requests.empty());
    // The mark is looked for in the request as upstream received it; the proxy's own log then has
    // to agree.
    bool via = requests[0].find("vyrtestproxy") != std::string::npos;
    EXPECT_EQ(via, c.through) << requests[0];
    EXPECT_EQ(proxy.Log().find("/engine") != std::string::npos, c.through) << proxy.Log();
    EXPECT_EQ(decoy.Connections(), 0) << "the environment's proxy was used";
    if (c.logged) {
        EXPECT_NE(vyrtest::LogText().find(WithProxy(c.logged, proxy.Address())), std::string::npos)
            << vyrtest::LogText();
    }

    std::lock_guard<std::mutex> hold(browser.recordlock);
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(browser.proxyqueries.empty());
    for (const UrlValueQuery &q : browser.proxyqueries) {
        EXPECT_TRUE(q.mainthread);
        EXPECT_EQ(q.instance, &el->npp);
        EXPECT_EQ(q.variable, NPNURLVProxy);
        EXPECT_EQ(q.url, upstream.Url());
    }
}

// Where the browser's answer must win, http_proxy mostly points at the decoy, so falling back to
// the environment would show as a connection there. In SocksSkipped the first entry is logged and
// passed over and the second used, so through is true. Where the environment must decide,
// http_proxy names the tinyproxy or is unset.
const ProxyCase CASES[] = {
    {"Proxy", "PROXY {P}", EnvProxy::Unset, true, "the browser names proxy {P} for a download"},
    {"DirectDespiteTheEnvironment", "DIRECT", EnvProxy::Decoy, false,
     "the browser sends a download straight to its server"},
    {"SocksSkipped", "SOCKS 1.2.3.4:1080; PROXY {P}", EnvProxy::Decoy, true,
     "the browser's proxy entry \"SOCKS 1.2.3.4:1080\" is skipped: SOCKS is not supported"},
    {"HttpsSkipped", " https 127.0.0.1:9 ;DIRECT", EnvProxy::Decoy, false,
     "the browser's proxy entry \"https 127.0.0.1:9\" is skipped: a proxy reached over TLS"},
    {"NoAnswerTheEnvironment", std::nullopt, EnvProxy::Tinyproxy, true, nullptr},
    {"NoAnswerNoProxy", std::nullopt, EnvProxy::Unset, false, nullptr},
    {"EmptyAnswerTheEnvironment", "", EnvProxy::Tinyproxy, true,
     "no usable entry: the environment's proxy rules apply"},
    {"NothingUsableTheEnvironment", "SOCKS 1.2.3.4:1080; PROXY no-port:x", EnvProxy::Tinyproxy,
     true, "the browser's proxy entry \"PROXY no-port:x\" is skipped: it cannot be used"},
};

INSTANTIATE_TEST_SUITE_P(Answers, BrowserProxyTest, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace testbrowser
