// Downloads through tinyproxy on loopback, chosen by the environment as curl
// reads it: http through an absolute-form request, https through a CONNECT
// tunnel with TLS inside; no_proxy going straight; a proxy that is down, one
// that refuses the tunnel and one that wants credentials.
#include "tls_support.h"

#include "fault_support.h"

#include "dlrecord.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <string>

using namespace vyrtest;

namespace {

// Runs url on a download worker into a pipe; the status, and the body in
// *body.
DlStatus Fetch(const std::string &url, std::string *body)
{
    Fetched f = FetchOnWorker(url);
    *body = f.body;
    return f.status;
}

// The variables a test sets are cleared for it first, whatever the
// environment the suite runs in holds.
struct ProxyVariables {
    ScopedEnv http{"http_proxy", nullptr};
    ScopedEnv https{"https_proxy", nullptr};
    ScopedEnv httpsupper{"HTTPS_PROXY", nullptr};
    ScopedEnv no{"no_proxy", nullptr};
    ScopedEnv noupper{"NO_PROXY", nullptr};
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
    ScopedEnv http("http_proxy", ("127.0.0.1:" + std::to_string(FreePort())).c_str());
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
    std::string down = "127.0.0.1:" + std::to_string(FreePort());
    {
        ScopedEnv https("https_proxy", ("http://" + down).c_str());
        EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
        EXPECT_NE(LogText().find("HTTP: connect(proxy " + down + "): Connection refused"),
                  std::string::npos)
            << LogText();
    }
    {
        ScopedEnv http("http_proxy", down.c_str());
        ScriptServer upstream(Answer("never\n"));
        EXPECT_EQ(Fetch(upstream.Url("/engine"), &body), DS_FAILED);
        EXPECT_EQ(upstream.Connections(), 0);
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
    std::string down = "127.0.0.1:" + std::to_string(FreePort());
    ScopedEnv downproxy("https_proxy", ("vyruser:s3cret-pw@" + down).c_str());
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: connect(proxy " + down + ")"), std::string::npos) << LogText();

    std::string log = LogText();
    for (const char *secret : {"s3cret-pw", "dnlydXNlcjpzM2NyZXQtcHc=", "vyruser"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
}

TEST_F(Proxy, AProxyTextThatCannotBeUsedFailsTheDownload)
{
    ScopedEnv https("https_proxy", "socks5://127.0.0.1:1080");
    std::string body;
    EXPECT_EQ(Fetch(HttpsUrl(tls, "/file.bin"), &body), DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: the proxy set in https_proxy or HTTPS_PROXY cannot be used\n"),
              std::string::npos)
        << LogText();
}

} // namespace
