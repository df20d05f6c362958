// Downloads through tinyproxy on loopback, chosen by the environment as curl
// reads it: http through an absolute-form request, https through a CONNECT
// tunnel with TLS inside; no_proxy going straight, all_proxy as the
// fallback; a proxy that is down, one that refuses the tunnel, one that
// wants credentials and a SOCKS one; the redirect rule through a proxy, with
// the target written in every form of this machine's addresses.
#include "tls_support.h"

#include "fault_support.h"

#include "dlrecord.h"
#include "netaddr.h"
#include "netclass.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>
#include <netinet/in.h>
#include <string>

using namespace vyrtest;

namespace {

// Runs url on a download worker into a pipe; the status, and the body in
// *body.
// The cause the last Fetch recorded.
DlCause lastcause = DC_NONE;

DlStatus Fetch(const std::string &url, std::string *body)
{
    Fetched f = FetchOnWorker(url);
    *body = f.body;
    lastcause = f.cause;
    return f.status;
}

// For its scope every download counts as begun on the internet, names are
// the test's own and 192.0.2.7 is an address of this machine.
struct PublicOrigin {
    PublicOrigin()
    {
        HTTP_SetOriginPublicForTests(true);
        // As a resolver reads names: letter case and a trailing dot ignored.
        NET_SetNamesForTests([](const char *name) -> const char * {
            const std::pair<const char *, const char *> names[] = {
                {"inside.test", "127.0.0.1"}, {"inside6.test", "::1"},
                {"me.test", "192.0.2.7"},     {"outside.test", "192.0.2.8"},
                {"mixed.test", "192.0.2.8,::1"}, {"twice.test", "192.0.2.8,192.0.2.9"}};
            size_t len = std::strlen(name);
            if (len && name[len - 1] == '.')
                len--;
            for (const auto &[known, literal] : names)
                if (std::strlen(known) == len && !strncasecmp(name, known, len))
                    return literal;
            return nullptr;
        });
        NET_SetOwnAddressesForTests([](const sockaddr *addr) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(addr);
            return addr->sa_family == AF_INET && v4->sin_addr.s_addr == htonl(0xc0000207);
        });
    }
    ~PublicOrigin()
    {
        HTTP_SetOriginPublicForTests(false);
        NET_SetNamesForTests(nullptr);
        NET_SetOwnAddressesForTests(nullptr);
    }
};

struct Proxy : ::testing::Test {
    void SetUp() override
    {
        if (!TinyProxy::Installed())
            GTEST_SKIP() << "tinyproxy is not installed at " << TINYPROXY_BINARY
                         << "; tools/setup.sh installs it";
        if (!NginxServer::Installed())
            GTEST_SKIP() << "nginx is not installed at " << NGINX_BINARY;
        ASSERT_TRUE(StartTlsNginx(tls, Pki().ip, "")) << tls.error;
        WriteFile(tls.Root() + "/file.bin", file);
    }
    ProxyVariables vars;
    NginxServer tls;
    std::string file = "the engine through a tunnel\n";
};

// The upstream for http: records each request, answers with its own body.
ScriptServer::Responder Answer(const std::string &body)
{
    return [body](int fd, int, const std::string &) {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        return true;
    };
}

TEST_F(Proxy, HttpAndHttpsPassThroughIt)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.error;
    ScriptServer upstream(Answer("plain through the proxy\n"));
    ScopedEnv http("http_proxy", ("http://" + proxy.Address()).c_str());
    ScopedEnv https("https_proxy", proxy.Address().c_str());

    std::string body;
    EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_DONE) << LogText() << proxy.Log();
    EXPECT_EQ(body, "plain through the proxy\n");
    std::vector<std::string> requests = upstream.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nVia: 1.1 vyrtestproxy"), std::string::npos) << requests[0];
    EXPECT_NE(proxy.Log().find("GET http://" + upstream.listener.Host() + "/engine HTTP/1.1"),
              std::string::npos)
        << proxy.Log();

    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_DONE) << LogText() << proxy.Log();
    EXPECT_EQ(body, file);
    EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(tls.port) + " HTTP/1.1"),
              std::string::npos)
        << proxy.Log();
}

TEST_F(Proxy, UpperCaseHttpsProxyAndNoProxy)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.error;
    ScopedEnv https("HTTPS_PROXY", proxy.Address().c_str());
    std::string body;
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_DONE) << LogText();
    EXPECT_EQ(Count(proxy.Log(), "CONNECT 127.0.0.1:"), 1);

    // no_proxy names the host: straight to it, the proxy sees nothing more.
    ScopedEnv no("no_proxy", "example.invalid, 127.0.0.1");
    ClosedPort closed;
    ScopedEnv http("http_proxy", ("127.0.0.1:" + std::to_string(closed.port)).c_str());
    ScriptServer upstream(Answer("straight\n"));
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_DONE) << LogText();
    EXPECT_EQ(body, file);
    EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_DONE) << LogText();
    EXPECT_EQ(body, "straight\n");
    EXPECT_EQ(Count(proxy.Log(), "CONNECT 127.0.0.1:"), 1);
    ASSERT_EQ(upstream.Requests().size(), 1u);
    EXPECT_EQ(upstream.Requests()[0].find("Via:"), std::string::npos);
}

TEST_F(Proxy, ADownProxyAndARefusedTunnelFailNamingTheProxy)
{
    std::string body;
    ClosedPort closed;
    std::string down = "127.0.0.1:" + std::to_string(closed.port);
    {
        ScopedEnv https("https_proxy", ("http://" + down).c_str());
        EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
        EXPECT_NE(LogText().find("HTTP: connect(proxy " + down + "): Connection refused"),
                  std::string::npos)
            << LogText();
        EXPECT_EQ(lastcause, DC_PROXY_DOWN);
    }
    {
        ScopedEnv http("http_proxy", down.c_str());
        ScriptServer upstream(Answer("never\n"));
        EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_FAILED);
        EXPECT_EQ(upstream.Connections(), 0);
        EXPECT_EQ(lastcause, DC_PROXY_DOWN);
    }

    // Tunnels only to port 1: the CONNECT to nginx's port is refused.
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start("ConnectPort 1")) << proxy.error;
    ScopedEnv https("https_proxy", proxy.Address().c_str());
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
    EXPECT_EQ(body, "");
    EXPECT_NE(LogText().find("HTTP: proxy " + proxy.Address() + " refused the tunnel to 127.0.0.1:" +
                             std::to_string(tls.port) + ": 403"),
              std::string::npos)
        << LogText();
    EXPECT_EQ(lastcause, DC_PROXY_REFUSED);
}

TEST_F(Proxy, CredentialsReachTheProxyAndNeverTheLog)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start("BasicAuth vyruser s3cret-pw")) << proxy.error;
    ScriptServer upstream(Answer("with credentials\n"));
    std::string body;
    {
        // Without them the proxy refuses.
        ScopedEnv https("https_proxy", proxy.Address().c_str());
        EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
        EXPECT_NE(LogText().find("HTTP: proxy " + proxy.Address() + " refused the tunnel to"),
                  std::string::npos)
            << LogText();
        EXPECT_NE(LogText().find(": 407"), std::string::npos) << LogText();
        EXPECT_EQ(lastcause, DC_PROXY_AUTH);
    }
    std::string withcredentials = "http://vyruser:s3cret-pw@" + proxy.Address();
    ScopedEnv https("https_proxy", withcredentials.c_str());
    ScopedEnv http("http_proxy", withcredentials.c_str());
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_DONE) << LogText() << proxy.Log();
    EXPECT_EQ(body, file);
    EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_DONE) << LogText() << proxy.Log();
    EXPECT_EQ(body, "with credentials\n");
    // The upstream never sees them either.
    ASSERT_EQ(upstream.Requests().size(), 1u);
    EXPECT_EQ(upstream.Requests()[0].find("Proxy-Authorization"), std::string::npos);

    // A proxy that is down, with credentials: the line names host:port only.
    ClosedPort closed;
    std::string down = "127.0.0.1:" + std::to_string(closed.port);
    ScopedEnv downproxy("https_proxy", ("vyruser:s3cret-pw@" + down).c_str());
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: connect(proxy " + down + ")"), std::string::npos) << LogText();
    EXPECT_EQ(lastcause, DC_PROXY_DOWN);

    std::string log = LogText();
    for (const char *secret : {"s3cret-pw", "dnlydXNlcjpzM2NyZXQtcHc=", "vyruser"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
}

TEST_F(Proxy, AProxyTextThatCannotBeUsedFailsTheDownload)
{
    struct Case {
        const char *variable, *value;
        bool https;
        const char *line;
    };
    const Case cases[] = {
        {"https_proxy", "ftp://127.0.0.1:1080", true,
         "HTTP: the proxy set in https_proxy or HTTPS_PROXY cannot be used\n"},
        {"all_proxy", "http://127.0.0.1:99999", false,
         "HTTP: the proxy set in all_proxy or ALL_PROXY cannot be used\n"},
        {"https_proxy", "socks5h://127.0.0.1:1080", true,
         "HTTP: the proxy set in https_proxy or HTTPS_PROXY is a SOCKS proxy: SOCKS is not "
         "supported, only http:// proxies\n"},
        {"http_proxy", "socks5://127.0.0.1:1080", false,
         "HTTP: the proxy set in http_proxy is a SOCKS proxy: SOCKS is not supported, only "
         "http:// proxies\n"},
        {"ALL_PROXY", "socks4a://127.0.0.1:1080", true,
         "HTTP: the proxy set in all_proxy or ALL_PROXY is a SOCKS proxy: SOCKS is not "
         "supported, only http:// proxies\n"},
    };
    ScriptServer upstream(Answer("never\n"));
    for (const Case &c : cases) {
        ScopedEnv proxy(c.variable, c.value);
        std::string before = LogText(), body;
        EXPECT_EQ(Fetch(c.https ? HttpsUrl(tls, "/file.bin") : upstream.Url("/engine"), &body),
                  DS_FAILED)
            << c.value;
        EXPECT_NE(LogText().find(c.line, before.size()), std::string::npos) << c.value << LogText();
    }
    EXPECT_EQ(upstream.Connections(), 0);
}

// all_proxy and ALL_PROXY carry both schemes when their own are not set;
// no_proxy with a range and blanks sends the host straight, "*" among other
// entries does not (curl's answers).
TEST_F(Proxy, AllProxyIsTheFallbackAndNoProxyIsReadAsCurlReadsIt)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.error;
    ScriptServer upstream(Answer("through\n"));
    std::string body;
    {
        ScopedEnv all("ALL_PROXY", proxy.Address().c_str());
        EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_DONE) << LogText() << proxy.Log();
        EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_DONE) << LogText() << proxy.Log();
        EXPECT_EQ(body, file);
    }
    EXPECT_EQ(Count(proxy.Log(), "GET http://" + upstream.listener.Host() + "/engine"), 1);
    EXPECT_EQ(Count(proxy.Log(), "CONNECT 127.0.0.1:" + std::to_string(tls.port)), 1);

    struct Case {
        const char *noproxy;
        bool straight;
    };
    const Case cases[] = {
        {"127.0.0.0/8", true}, {"example.test 127.0.0.1", true}, {"*,example.test", false},
        {"[127.0.0.1]", false}, {"*", true},
    };
    ScopedEnv all("all_proxy", proxy.Address().c_str());
    for (const Case &c : cases) {
        ScopedEnv no("no_proxy", c.noproxy);
        int before = Count(proxy.Log(), "GET http://");
        EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_DONE) << c.noproxy << LogText();
        EXPECT_EQ(Count(proxy.Log(), "GET http://"), before + (c.straight ? 0 : 1)) << c.noproxy;
    }
}

// A download from the internet redirected to this machine through the
// proxy, in every form its addresses can be written in: refused before the
// proxy is asked, so the user's own service on 127.0.0.1 receives nothing,
// neither through a request (http) nor through a tunnel (https's CONNECT).
TEST_F(Proxy, ARedirectIntoThisMachineIsRefusedThroughTheProxy)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.error;
    ScriptServer service(Answer("the user's own service\n"));
    std::string port = std::to_string(service.listener.port);
    ScriptServer origin([&](int fd, int, const std::string &request) {
        std::string to = request.substr(request.find("?to=") + 4);
        SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + to.substr(0, to.find(' ')) +
                        "\r\nContent-Length: 0\r\n\r\n");
        return true;
    });
    NginxServer away;
    ASSERT_TRUE(StartTlsNginx(away, Pki().ip, "    location = /away { return 302 $arg_to; }\n"))
        << away.error;
    ScopedEnv http("http_proxy", proxy.Address().c_str());
    ScopedEnv https("https_proxy", proxy.Address().c_str());
    PublicOrigin outside;

    // Forms the proxy itself reads as loopback without a lookup (the names
    // under localhost and the escaped forms are in the next test's table).
    const char *hosts[] = {"2130706433", "127.1", "0x7f000001", "0177.0.0.1",     "0",
                           "x@127.0.0.1", "localhost", "[::ffff:7f00:1]", "[::1]"};
    for (const char *host : hosts) {
        for (bool secure : {false, true}) {
            std::string target = std::string(secure ? "https://" : "http://") + host + ":" + port + "/inside";
            std::string before = LogText(), body;
            std::string from = secure ? HttpsUrl(away, "/away?to=" + target) : origin.Url("/away?to=" + target);
            EXPECT_EQ(Fetch(from, &body), DS_FAILED) << target;
            std::string authority = target.substr(target.find("//") + 2);
            authority = authority.substr(0, authority.find('/'));
            // A user name in the URL is refused before the address is looked at.
            std::string refusal = std::strchr(host, '@')
                                      ? "a user name or password in a URL is never sent"
                                      : "HTTP: refusing the redirect to " + authority +
                                            ": an address of this machine or its network";
            EXPECT_NE(LogText().find(refusal, before.size()), std::string::npos)
                << target << LogText();
        }
    }
    EXPECT_EQ(service.Connections(), 0) << proxy.Log();
    // tinyproxy logs each connection it opens as "...to HOST:PORT".
    EXPECT_EQ(Count(proxy.Log(), ":" + port + "\n"), 0) << proxy.Log();
}

// Names through a proxy: looked up here for the rule only, refused when
// they lead inside (loopback, this machine's own public address), left to
// the proxy when they lead outside or do not resolve here. The proxy is a
// scripted one that is also the origin, so no name leaves the test.
TEST_F(Proxy, ANameRedirectedToThroughTheProxyIsCheckedByItsAddresses)
{
    ScriptServer proxy([&](int fd, int, const std::string &request) {
        if (request.find("/away?to=") != std::string::npos) {
            std::string to = request.substr(request.find("?to=") + 4);
            SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + to.substr(0, to.find(' ')) +
                            "\r\nContent-Length: 0\r\n\r\n");
        } else {
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes");
        }
        return true;
    });
    ScopedEnv http("http_proxy", proxy.listener.Host().c_str());
    PublicOrigin outside;
    struct Case {
        const char *host;
        bool refused;
    };
    const Case cases[] = {
        {"inside.test", true},  {"INSIDE.test.", true}, {"inside6.test", true}, {"me.test", true},
        {"100.64.1.1", true},   {"192.0.2.7", true},   {"x@me.test", true},
        {"a.localhost", true},  {"LocalHost.", true},  {"%31%32%37.0.0.1", true},
        {"[fe80::1%25eth0]", true},
        {"mixed.test", true}, // one of its addresses is inside
        {"outside.test", false}, {"twice.test", false}, {"unknown.test", false},
    };
    for (const Case &c : cases) {
        std::string target = std::string("http://") + c.host + ":9/inside";
        size_t before = proxy.Requests().size();
        std::string log = LogText(), body;
        EXPECT_EQ(Fetch("http://origin.invalid/away?to=" + target, &body),
                  c.refused ? DS_FAILED : DS_DONE)
            << c.host << LogText();
        std::vector<std::string> requests = proxy.Requests();
        ASSERT_EQ(requests.size(), before + (c.refused ? 1 : 2)) << c.host;
        if (c.refused)
            EXPECT_NE(LogText().find(std::strchr(c.host, '@')
                                         ? "a user name or password in a URL is never sent"
                                         : "HTTP: refusing the redirect to " + std::string(c.host) +
                                               ":9",
                                     log.size()),
                      std::string::npos)
                << c.host << LogText();
        else
            EXPECT_EQ(requests.back().substr(0, requests.back().find("\r\n")),
                      "GET " + target + " HTTP/1.1")
                << c.host;
    }
}

} // namespace
