// Peers for the https and proxy tests: a certificate authority and the
// certificates it signs, made with libcrypto when the test process first asks
// (no private key lives in the repository) and put in the process's trust
// store through SSL_CERT_FILE; nginx serving TLS with one of them; tinyproxy
// started with a config of the test's own on a loopback port.
#ifndef VYR_TESTS_TLS_SUPPORT_H
#define VYR_TESTS_TLS_SUPPORT_H

#include "download_support.h"
#include "support.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vyrtest {

// The certificates, each a PEM file holding the certificate and its key.
// The trust store (SSL_CERT_FILE) holds the test CA only; SSL_CERT_DIR is an
// empty folder, so the system's authorities are not trusted in the tests.
struct TestPki {
    TempDir dir;
    std::string ca;         // the test CA's certificate alone
    std::string ip;         // signed by the CA for IP 127.0.0.1 and ::1
    std::string one;        // signed by the CA for the name one.test
    std::string two;        // signed by the CA for the name two.test
    std::string selfsigned; // for IP 127.0.0.1, signed by its own key
    std::string otherca;    // for IP 127.0.0.1, signed by a CA nobody trusts, sent with it
    std::string nointermediate; // for IP 127.0.0.1, signed by a CA the test CA signed,
                                // sent without that CA's certificate
    std::string expired;    // signed by the CA for IP 127.0.0.1, ended yesterday
    std::string wrongname;  // signed by the CA for the name other.test only
    std::string cnonly;     // signed by the CA, cnonly.test in its subject CN, no alt name
};

// The process's certificates, made at the first call (which also sets
// SSL_CERT_FILE and SSL_CERT_DIR, before the library makes its TLS context).
const TestPki &Pki();

// Starts nginx serving TLS with certificate pem (and TLS 1.2 and 1.3 unless
// protocols says otherwise, e.g. "TLSv1"). serverconfig goes into the server
// block as with NginxServer::Start.
bool StartTlsNginx(NginxServer &nginx, const std::string &pem, const std::string &serverconfig,
                   const std::string &protocols = "TLSv1.2 TLSv1.3");
std::string HttpsUrl(const NginxServer &nginx, const std::string &path);

// tinyproxy as a child of the test on 127.0.0.1, with its log under a
// TempDir of its own. configextra adds config lines (BasicAuth, ConnectPort).
struct TinyProxy {
    TinyProxy() = default;
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;
    static bool Installed();
    // Starts it and waits until it accepts connections; false (with the
    // reason in error) when it does not.
    bool Start(const std::string &configextra = "");
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
    // What it logged so far.
    std::string Log() const { return ReadFile(dir / "tinyproxy.log"); }
    TempDir dir;
    int port = 0;
    pid_t pid = -1;
    std::string error;
};

constexpr const char *TINYPROXY_BINARY = "/usr/bin/tinyproxy";

// What one download on a worker came to.
struct Fetched {
    DlStatus status = DS_WAITING;
    int replycode = 0;
    uint32_t received = 0;
    DlCause cause = DC_NONE;
    std::string body; // what the pipe held when the worker ended
};

// Runs url on a download worker into a memory pipe until the worker ends
// (30 s at most), then closes the record. One download at a time.
Fetched FetchOnWorker(const std::string &url);

} // namespace vyrtest

#endif
