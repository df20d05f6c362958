// The proxy a download goes through, chosen from the environment the way
// curl reads it: http_proxy (lower case only: a CGI program gets HTTP_PROXY
// from a request header) for http URLs, https_proxy or else HTTPS_PROXY for
// https URLs, and no_proxy or else NO_PROXY naming the hosts that go
// straight. A proxy is "http://host:port", "host:port" or either with
// "user:password@" before the host; the credentials go to the proxy as
// "Proxy-Authorization: Basic" and never into a log line. Pure functions
// over the texts given (PROXY_ReadEnv aside), any thread.
#ifndef PROXYENV_H
#define PROXYENV_H

#include <cstddef>
#include <string_view>

// Longest proxy host, and longest "user:password" after percent-decoding.
constexpr size_t PROXY_MAX_HOST = 255;
constexpr size_t PROXY_MAX_CREDENTIALS = 255;
// The port of a proxy that names none, as curl takes it.
constexpr int PROXY_DEFAULT_PORT = 1080;
// "Basic ", the base64 of the longest credentials, and the NUL.
constexpr size_t PROXY_AUTH_SIZE = 6 + 4 * ((PROXY_MAX_CREDENTIALS + 2) / 3) + 1;

// The variables' values; null (or empty) for one that is not set.
struct ProxyEnv {
    const char *http_proxy;
    const char *https_proxy;
    const char *HTTPS_PROXY;
    const char *no_proxy;
    const char *NO_PROXY;
};

// A proxy to go through.
struct ProxyChoice {
    char server[PROXY_MAX_HOST + 9];     // "host:port" ("[v6]:port"): to connect to and to log
    char authorization[PROXY_AUTH_SIZE]; // "Basic ..." for Proxy-Authorization, or ""
};

enum ProxyVerdict : int {
    PROXY_DIRECT = 0, // no proxy for this URL: connect to the host itself
    PROXY_THROUGH,    // through the proxy in the choice
    PROXY_BAD,        // the proxy that applies is set but its text cannot be used
};

// The five variables as the process's environment has them now. Reads the
// environment (getenv): the caller's thread must be the only one changing it,
// as with every getenv.
ProxyEnv PROXY_ReadEnv() noexcept;

// True when host (a name, or an IP literal with or without brackets) is one
// that list (a no_proxy value) sends straight: "*" sends every host; an
// entry with or without a leading "." names that domain and every name
// below it (letter case ignored); an IP literal matches an entry that is the
// same address only. Entries are separated by commas, spaces around them
// ignored.
bool PROXY_NoProxyMatches(std::string_view list, std::string_view host) noexcept;

// Parses one proxy text into out. False (out unchanged) when it has another
// scheme than http://, a path other than "/", no host, a bad port, a host or
// credentials over the limits, or a bad percent sign in the credentials.
bool PROXY_Parse(std::string_view text, ProxyChoice *out) noexcept;

// What the download of a URL with scheme https (else http) to host does
// under env: PROXY_DIRECT when no variable applies or no_proxy names host,
// PROXY_THROUGH with out filled, PROXY_BAD (out holds "" in server) when the
// variable that applies cannot be parsed.
ProxyVerdict PROXY_Choose(const ProxyEnv &env, bool https, std::string_view host,
                          ProxyChoice *out) noexcept;

// The CONNECT request for target ("host:port") through proxy into out (size
// bytes, NUL-ended): the request line, Host, Proxy-Authorization when the
// proxy has credentials, User-Agent. Returns the length, or -1 when it does
// not fit.
int PROXY_ConnectRequest(const ProxyChoice &proxy, std::string_view target, char *out,
                         size_t size) noexcept;

#endif
