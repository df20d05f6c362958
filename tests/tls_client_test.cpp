// The download client over https against nginx with TLS on loopback, with a
// CA and certificates the test process makes (tls_support): good
// certificates give the exact bytes, every bad one fails with its log line
// and no byte delivered; redirects between http and https, and relative
// locations; servers that stall or cut the handshake.
#include "tls_support.h"

#include "cookies.h"
#include "dlrecord.h"
#include "httpclient.h"
#include "vfspipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vyrtest;

namespace {

std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, 0);
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

struct Https : ::testing::Test {
    void SetUp() override
    {
        if (!NginxServer::Installed())
            GTEST_SKIP() << "nginx is not installed at " << NGINX_BINARY;
        pki = &Pki();
        file = RandomBytes((1 << 20) + 13, 7);
    }
    // Starts nginx with TLS and certificate pem, serving file as /file.bin.
    void Serve(NginxServer &n, const std::string &pem, const std::string &config = "",
               const std::string &protocols = "TLSv1.2 TLSv1.3")
    {
        ASSERT_TRUE(StartTlsNginx(n, pem, config, protocols)) << n.error;
        WriteFile(n.Root() + "/file.bin", file);
    }
    const TestPki *pki = nullptr;
    std::string file;
};

TEST_F(Https, GoodCertificateGivesTheExactBytes)
{
    NginxServer tls;
    Serve(tls, pki->ip, "    location /ssi/ { ssi on; }\n");
    // Chunked too: an SSI page has no length known in advance.
    std::string page = "begin\n" + file.substr(0, 70000) + "\nend\n";
    mkdir((tls.Root() + "/ssi").c_str(), 0755);
    WriteFile(tls.Root() + "/ssi/page.html", page);
    for (const auto &[path, want] : {std::pair<std::string, std::string>{"/file.bin", file},
                                    {"/ssi/page.html", page}}) {
        Fetched f = FetchOnWorker(HttpsUrl(tls, path));
        EXPECT_EQ(f.status, DS_DONE) << path << LogText();
        EXPECT_EQ(f.body.size(), want.size()) << path;
        EXPECT_TRUE(f.body == want) << path;
    }
}

// Each bad certificate, and a server that speaks only TLS 1.0: the download
// fails with the reason in the log, and not one byte reaches the sink.
TEST_F(Https, EveryBadCertificateAndAnOldTlsVersionFailWithTheirLine)
{
    struct Case {
        const char *name;
        std::string pem;
        const char *protocols;
        const char *log;
        DlCause cause;
        const char *certfile; // SSL_CERT_FILE during the handshake; null: the test CA's
    };
    const std::string unreadable = pki->dir / "missing.pem";
    const Case cases[] = {
        {"SelfSigned", pki->selfsigned, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: self-signed certificate\n",
         DC_CERT_UNTRUSTED, nullptr},
        {"UnknownAuthority", pki->otherca, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: self-signed certificate in "
         "certificate chain\n",
         DC_CERT_UNTRUSTED, nullptr},
        // A chain that stops below a root is told from an untrusted root.
        {"NoIntermediate", pki->nointermediate, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: unable to get local issuer "
         "certificate (the server did not send its intermediate certificate)\n",
         DC_CERT_UNTRUSTED, nullptr},
        {"UnreadableTrustStore", pki->otherca, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: the trusted certificates in "
         "UNREADABLE (SSL_CERT_FILE) cannot be read: No such file or directory\n",
         DC_CERT_STORE, "UNREADABLE"},
        {"Expired", pki->expired, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: certificate has expired\n",
         DC_CERT_EXPIRED, nullptr},
        {"WrongName", pki->wrongname, "TLSv1.2 TLSv1.3",
         "HTTP: TLS with 127.0.0.1: certificate not accepted: IP address mismatch\n",
         DC_CERT_NAME, nullptr},
        {"OnlyTls10", pki->ip, "TLSv1",
         "HTTP: TLS with 127.0.0.1: the server insists on a TLS version below 1.2", DC_NONE,
         nullptr},
    };
    for (const Case &c : cases) {
        std::string log = c.log;
        if (c.certfile)
            log.replace(log.find(c.certfile), std::strlen(c.certfile), unreadable);
        // The library read the trust store when it made its context; only
        // the handshake's look at the file sees the change.
        std::optional<ScopedEnv> certfile;
        if (c.certfile)
            certfile.emplace("SSL_CERT_FILE", unreadable.c_str());
        NginxServer tls;
        // OpenSSL 3 serves TLS 1.0 only at security level 0.
        Serve(tls, c.pem,
              std::string(c.protocols) == "TLSv1" ? "    ssl_ciphers \"DEFAULT:@SECLEVEL=0\";\n" : "",
              c.protocols);
        Fetched f = FetchOnWorker(HttpsUrl(tls, "/file.bin"));
        EXPECT_EQ(f.status, DS_FAILED) << c.name;
        EXPECT_EQ(f.received, 0u) << c.name;
        EXPECT_EQ(f.body, "") << c.name;
        EXPECT_EQ(f.cause, c.cause) << c.name;
        EXPECT_NE(LogText().find(log), std::string::npos) << c.name << "\n" << LogText();
    }
}

TEST_F(Https, HttpRedirectsToHttpsAndNeverBack)
{
    NginxServer tls;
    Serve(tls, pki->ip);
    NginxServer plain;
    std::string secure = "https://127.0.0.1:" + std::to_string(tls.port);
    ASSERT_TRUE(plain.Start("    location = /moved { return 301 " + secure + "/file.bin; }\n"
                            "    location = /permanent { return 308 " + secure + "/file.bin; }\n"))
        << plain.error;
    WriteFile(plain.Root() + "/file.bin", "plain copy\n");
    for (const char *path : {"/moved", "/permanent"}) {
        Fetched f = FetchOnWorker(plain.Url(path));
        EXPECT_EQ(f.status, DS_DONE) << path << LogText();
        EXPECT_TRUE(f.body == file) << path;
    }

    // From https down to http: refused before any request goes out.
    NginxServer down;
    Serve(down, pki->ip, "    location = /down { return 302 " + plain.Url("/file.bin") + "; }\n");
    std::string accessbefore = ReadFile(plain.dir / "access.log");
    Fetched f = FetchOnWorker(HttpsUrl(down, "/down"));
    EXPECT_EQ(f.status, DS_FAILED);
    EXPECT_EQ(f.body, "");
    EXPECT_NE(LogText().find("HTTP: refusing the redirect from https to " + plain.Url("/file.bin")),
              std::string::npos)
        << LogText();
    EXPECT_EQ(ReadFile(plain.dir / "access.log"), accessbefore);
}

// http and https on one host and port, one server after the other: each
// scheme gets back only the cookies set over it, and a Secure cookie is
// kept only when set over https.
TEST_F(Https, CookiesStayWithTheSchemeTheyWereSetOver)
{
    const std::string config = "    location = /set {\n"
                               "        add_header Set-Cookie \"plain=$scheme\";\n"
                               "        add_header Set-Cookie \"locked=$scheme; Path=/; secure\";\n"
                               "        return 200 \"set\\n\";\n    }\n"
                               "    location = /echo {\n"
                               "        return 200 \"cookie=[$http_cookie]\\n\";\n    }\n";
    const struct Step {
        bool secure;
        const char *path;
        const char *body;
    } steps[] = {
        {false, "/set", "set\n"},
        {false, "/echo", "cookie=[plain=http]\n"},
        {true, "/echo", "cookie=[]\n"},
        {true, "/set", "set\n"},
        {true, "/echo", "cookie=[locked=https; plain=https]\n"},
        {false, "/echo", "cookie=[plain=http]\n"},
    };
    Cookie_Monster();
    int port = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(std::string(step.secure ? "https " : "http ") + step.path);
        NginxServer server;
        server.fixedport = port;
        if (step.secure)
            ASSERT_TRUE(StartTlsNginx(server, pki->ip, config)) << server.error;
        else
            ASSERT_TRUE(server.Start(config)) << server.error;
        port = server.port;
        Fetched f =
            FetchOnWorker(step.secure ? HttpsUrl(server, step.path) : server.Url(step.path));
        EXPECT_EQ(f.status, DS_DONE) << LogText();
        EXPECT_EQ(f.body, step.body);
    }
    Cookie_Monster();
}

// Every relative form of Location, with every redirect code, against a
// scripted server: the second request must ask for the resolved target.
TEST(Redirects, RelativeLocationsResolveAgainstTheCurrentAddress)
{
    struct Case {
        const char *code;
        const char *first;    // path of the first request
        const char *location; // as the server sends it ("@" becomes host:port)
        const char *second;   // the second request's target
    };
    const Case cases[] = {
        {"301 Moved", "/a/b/old", "new.bin", "/a/b/new.bin"},
        {"302 Found", "/a/b/old", "../c/new.bin", "/a/c/new.bin"},
        {"303 See Other", "/a/b/old", "./new.bin", "/a/b/new.bin"},
        {"307 Temporary Redirect", "/a/b/old?x=1", "?y=2", "/a/b/old?y=2"},
        {"308 Permanent Redirect", "/a/old", "/top/new.bin#part", "/top/new.bin"},
        {"301 Moved", "/a/b/old", "//@/net/path", "/net/path"},
        {"302 Found", "/a/b/old", "../../../../up", "/up"},
        {"307 Temporary Redirect", "/a/b/", ".", "/a/b/"},
    };
    for (const Case &c : cases) {
        ScriptServer server([&](int fd, int index, const std::string &) {
            if (index == 0) {
                std::string location = c.location;
                if (size_t at = location.find('@'); at != std::string::npos)
                    location.replace(at, 1, "127.0.0.1:" + std::to_string(server.listener.port));
                SendAll(fd, std::string("HTTP/1.1 ") + c.code + "\r\nLocation: " + location +
                                "\r\nContent-Length: 0\r\n\r\n");
            } else {
                SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            }
            return true;
        });
        Fetched f = FetchOnWorker(server.Url(c.first));
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u) << c.location << LogText();
        EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")),
                  std::string("GET ") + c.second + " HTTP/1.1")
            << c.code << " " << c.location;
        EXPECT_EQ(f.status, DS_DONE) << c.location;
        EXPECT_EQ(f.body, "ok") << c.location;
    }
}

// A download from the internet may not be redirected into this machine or
// its network; one that began there may go anywhere (every other test).
TEST(Redirects, FromAPublicAddressIntoThisMachineIsRefused)
{
    ScriptServer server([&](int fd, int index, const std::string &) {
        if (index == 0)
            SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:" +
                            std::to_string(server.listener.port) + "/inside\r\n\r\n");
        else
            SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        return true;
    });
    HTTP_SetOriginPublicForTests(true);
    Fetched f = FetchOnWorker(server.Url("/outside"));
    HTTP_SetOriginPublicForTests(false);
    EXPECT_EQ(f.status, DS_FAILED);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_NE(LogText().find("HTTP: refusing the redirect to 127.0.0.1:" +
                             std::to_string(server.listener.port) +
                             ": an address of this machine or its network"),
              std::string::npos)
        << LogText();
}

// A server that accepts and never answers the handshake, or reads the
// client's first message and closes.
TEST(HttpsStall, SilentHandshakeFailsAtTheConnectLimit)
{
    Pki();
    Listener listener;
    HTTP_SetStallLimitsForTests(1000, 0);
    auto start = std::chrono::steady_clock::now();
    DlRecord *dl = DL_Create(("https://" + listener.Host() + "/file").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), nullptr), 1);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(WaitFor([&] { return DL_WorkerEnded(dl); }, 10));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    HTTP_SetStallLimitsForTests(0, 0);
    EXPECT_EQ(dl->status.load(), DS_FAILED);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 2.0);
    EXPECT_NE(LogText().find("HTTP: TLS with 127.0.0.1: no answer within 1 seconds\n"),
              std::string::npos)
        << LogText();
    DL_Close(dl);
    close(peer);
}

// After the handshake the server sends nothing (nginx waits on an upstream
// that never answers): the silence limit ends the download.
TEST_F(Https, SilenceAfterTheHandshakeFailsAtTheSilenceLimit)
{
    Listener upstream; // accepted by the kernel, never answered
    NginxServer tls;
    Serve(tls, pki->ip, "    location = /stalled { proxy_pass http://" + upstream.Host() + "; }\n");
    HTTP_SetStallLimitsForTests(0, 1000);
    auto start = std::chrono::steady_clock::now();
    Fetched f = FetchOnWorker(HttpsUrl(tls, "/stalled"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    HTTP_SetStallLimitsForTests(0, 0);
    EXPECT_EQ(f.status, DS_FAILED);
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 2.5);
    EXPECT_NE(LogText().find("HTTP: 127.0.0.1:" + std::to_string(tls.port) +
                             " sent nothing for 1 seconds\n"),
              std::string::npos)
        << LogText();
}

TEST(HttpsStall, CloseInTheMiddleOfAHandshakeReturnsWithinAStep)
{
    Pki();
    Listener listener;
    DlRecord *dl = DL_Create(("https://" + listener.Host() + "/file").c_str());
    ASSERT_EQ(DL_CreateThread(dl, VFSPIPE_Open(), nullptr), 1);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The client's first handshake message arrived: the worker waits for
    // the answer.
    ASSERT_TRUE(WaitFor([&] {
        char b;
        return recv(peer, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }));
    auto start = std::chrono::steady_clock::now();
    DL_Close(dl);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A step, then the worker's end and the join: on a busy two-CPU machine
    // the last two may wait for a CPU too.
    EXPECT_LT(took, 3.5 * HTTP_STEP_WAIT_MS / 1000)
        << "one step is " << HTTP_STEP_WAIT_MS << " ms";
    close(peer);
}

TEST(HttpsStall, HandshakeCutByTheServerFailsWithItsLine)
{
    Pki();
    Listener listener;
    std::thread server([&] {
        int fd = listener.Accept();
        char buf[4096];
        recv(fd, buf, sizeof buf, 0); // the client's first message, then the close
        close(fd);
    });
    Fetched f = FetchOnWorker("https://" + listener.Host() + "/file");
    server.join();
    EXPECT_EQ(f.status, DS_FAILED);
    EXPECT_NE(LogText().find("HTTP: TLS with 127.0.0.1: the connection closed during the handshake\n"),
              std::string::npos)
        << LogText();
}

} // namespace
