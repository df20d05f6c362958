// The TLS transport on its own, against nginx with TLS on loopback: the
// socket is connected to 127.0.0.1 by the test and the transport is given
// the name to check and send, so two server names on one port are told apart
// by SNI without any name being looked up.
#include "tls_support.h"

#include "tlsconn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vyrtest;

namespace {

// What one exchange over the transport came to.
struct TlsExchange {
    bool handshaken = false;
    std::string response; // every byte read until the server's end
};

// Connects to 127.0.0.1:port, runs the handshake for name and the request
// through the transport, and reads the response to its end, each step
// waiting on the socket for what the transport asks for; 10 s in all.
TlsExchange Exchange(int port, const char *name, const std::string &request)
{
    TlsExchange x;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a);
    NetTransport t{};
    if (!TLS_Attach(&t, sock, name)) {
        close(sock);
        return x;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto wait = [&](short wanted) {
        if (t.ops->Pending(&t))
            return;
        pollfd p{sock, NT_WaitEvents(&t, wanted), 0};
        poll(&p, 1, 100);
    };
    int h;
    while ((h = TLS_Handshake(&t)) == 0 && std::chrono::steady_clock::now() < deadline)
        wait(POLLOUT);
    x.handshaken = h == 1;
    size_t sent = 0;
    while (x.handshaken && sent < request.size() && std::chrono::steady_clock::now() < deadline) {
        long n = t.ops->Write(&t, request.data() + sent, request.size() - sent);
        if (n == NT_FAILED)
            break;
        if (n > 0)
            sent += static_cast<size_t>(n);
        else
            wait(POLLOUT);
    }
    while (x.handshaken && std::chrono::steady_clock::now() < deadline) {
        char buf[4096];
        long n = t.ops->Read(&t, buf, sizeof buf);
        if (n == 0 || n == NT_FAILED)
            break;
        if (n > 0)
            x.response.append(buf, static_cast<size_t>(n));
        else
            wait(POLLIN);
    }
    t.ops->Close(&t);
    EXPECT_EQ(t.ssl, nullptr);
    close(sock);
    return x;
}

std::string Request(const char *host, const char *path)
{
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
}

std::string Body(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

struct TlsTransport : ::testing::Test {
    void SetUp() override
    {
        if (!NginxServer::Installed())
            GTEST_SKIP() << "nginx is not installed at " << NGINX_BINARY;
        const TestPki &pki = Pki();
        // The default server has the IP certificate; one.test, two.test and
        // cnonly.test share its port, each with a certificate and a folder
        // of its own.
        nginx.moreservers = "  server {\n    listen 127.0.0.1:@PORT@ ssl;\n"
                            "    server_name one.test;\n    ssl_certificate " + pki.one +
                            ";\n    ssl_certificate_key " + pki.one + ";\n    root " +
                            nginx.dir.path + "/one;\n  }\n"
                            "  server {\n    listen 127.0.0.1:@PORT@ ssl;\n"
                            "    server_name two.test;\n    ssl_certificate " + pki.two +
                            ";\n    ssl_certificate_key " + pki.two + ";\n    root " +
                            nginx.dir.path + "/two;\n  }\n"
                            "  server {\n    listen 127.0.0.1:@PORT@ ssl;\n"
                            "    server_name cnonly.test;\n    ssl_certificate " + pki.cnonly +
                            ";\n    ssl_certificate_key " + pki.cnonly + ";\n    root " +
                            nginx.dir.path + "/cnonly;\n  }\n";
        ASSERT_TRUE(StartTlsNginx(nginx, pki.ip, "")) << nginx.error;
        for (const char *site : {"www", "one", "two", "cnonly"}) {
            mkdir((nginx.dir / site).c_str(), 0755);
            WriteFile(nginx.dir / site + "/which", std::string("this is ") + site + "\n");
        }
    }
    NginxServer nginx;
};

TEST_F(TlsTransport, ServerNameAndAddressPickTheSiteAndAreChecked)
{
    struct Case {
        const char *name;
        const char *peer;  // what the transport checks and sends
        const char *body;  // null: the handshake fails
        const char *log;   // a text the log must hold then
    };
    const Case cases[] = {
        {"AddressAgainstTheIpCertificate", "127.0.0.1", "this is www\n", nullptr},
        {"FirstNameBySni", "one.test", "this is one\n", nullptr},
        {"SecondNameBySni", "two.test", "this is two\n", nullptr},
        // No server has three.test: the default one's certificate does not name it.
        {"UnknownNameGetsTheDefaultCertificate", "three.test", nullptr,
         "HTTP: TLS with three.test: certificate not accepted: hostname mismatch\n"},
        // A name only in the subject's common name, with no alternative name,
        // names nothing, as browsers read it.
        {"NameOnlyInTheCommonName", "cnonly.test", nullptr,
         "HTTP: TLS with cnonly.test: certificate not accepted: it names the host only in its "
         "subject's common name, not as an alternative name\n"},
        // An address is checked against addresses, never against names.
        {"AddressIsNotAName", "127.0.0.2", nullptr,
         "HTTP: TLS with 127.0.0.2: certificate not accepted: IP address mismatch\n"},
    };
    for (const Case &c : cases) {
        TlsExchange x = Exchange(nginx.port, c.peer, Request(c.peer, "/which"));
        EXPECT_EQ(x.handshaken, c.body != nullptr) << c.name << LogText();
        if (c.body) {
            EXPECT_EQ(x.response.substr(0, 15), "HTTP/1.1 200 OK") << c.name;
            EXPECT_EQ(Body(x.response), c.body) << c.name;
        } else {
            EXPECT_EQ(x.response, "") << c.name;
            EXPECT_NE(LogText().find(c.log), std::string::npos) << c.name << LogText();
        }
    }
}

TEST(TlsTransportSetUp, RefusesEmptyAndOverlongHostNames)
{
    NetTransport t{};
    t.sock = 7;
    EXPECT_FALSE(TLS_Attach(&t, 3, ""));
    EXPECT_FALSE(TLS_Attach(&t, 3, std::string(NT_MAX_PEER + 1, 'a').c_str()));
    EXPECT_EQ(t.sock, 7); // untouched
    EXPECT_EQ(t.ops, nullptr);
}

} // namespace
