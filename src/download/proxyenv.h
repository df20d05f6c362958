// The proxy a download goes through, chosen from the environment the way
// curl reads it: http_proxy (lower case only: a CGI program gets HTTP_PROXY
// from a request header) for http URLs, https_proxy or else HTTPS_PROXY for
// https URLs, all_proxy or else ALL_PROXY when the scheme's own are not set,
// and no_proxy or else NO_PROXY naming the hosts that go straight. A proxy
// is "http://host:port", "host:port" or either with "user:password@" before
// the host; the credentials go to the proxy as "Proxy-Authorization: Basic"
// and never into a log line. A SOCKS proxy is told apart, so its refusal
// says why. Pure functions over the texts given (PROXY_ReadEnv and the
// browser's answers below aside), any thread.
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
    const char *all_proxy;
    const char *ALL_PROXY;
};

// A proxy to go through.
struct ProxyChoice {
    char server[PROXY_MAX_HOST + 9];     // "host:port" ("[v6]:port"): to connect to and to log
    char authorization[PROXY_AUTH_SIZE]; // "Basic ..." for Proxy-Authorization, or ""
    const char *variable; // the variables it came from, for a log line ("http_proxy", ...)
};

enum ProxyVerdict : int {
    PROXY_DIRECT = 0, // no proxy for this URL: connect to the host itself
    PROXY_THROUGH,    // through the proxy in the choice
    PROXY_BAD,        // the proxy that applies is set but its text cannot be used
    PROXY_SOCKS,      // the proxy that applies is a SOCKS one, which is not supported
};

// The seven variables as the process's environment has them now. Reads the
// environment (getenv): the caller's thread must be the only one changing it,
// as with every getenv.
ProxyEnv PROXY_ReadEnv() noexcept;

// True when host (a name, or an IP literal with or without brackets) is one
// that list (a no_proxy value) sends straight, as curl reads it: a list that
// is "*" alone sends every host (a "*" among other entries matches none);
// entries are separated by commas and blanks; an entry with or without a
// leading "." names that domain and every name below it (letter case
// ignored); an IP literal matches an entry that is the same address, or a
// range "address/bits" holding it (an entry in brackets matches nothing).
bool PROXY_NoProxyMatches(std::string_view list, std::string_view host) noexcept;

// Parses one proxy text into out. False (out unchanged) when it has another
// scheme than http://, a path other than "/", no host, a bad port, a host or
// credentials over the limits, or a bad percent sign in the credentials.
bool PROXY_Parse(std::string_view text, ProxyChoice *out) noexcept;

// What the download of a URL with scheme https (else http) to host does
// under env: PROXY_DIRECT when no variable applies or no_proxy names host,
// PROXY_THROUGH with out filled, PROXY_SOCKS when the variable that applies
// names a socks4, socks4a, socks5 or socks5h proxy, PROXY_BAD when it
// cannot be parsed otherwise (both with "" in server). out's variable names
// the variables that applied whenever one did.
ProxyVerdict PROXY_Choose(const ProxyEnv &env, bool https, std::string_view host,
                          ProxyChoice *out) noexcept;

// The CONNECT request for target ("host:port") through proxy into out (size
// bytes, NUL-ended): the request line, Host, Proxy-Authorization when the
// proxy has credentials, User-Agent. Returns the length, or -1 when it does
// not fit.
int PROXY_ConnectRequest(const ProxyChoice &proxy, std::string_view target, char *out,
                         size_t size) noexcept;

// ---- The browser's answers ------------------------------------------------
// A browser may know a proxy the environment does not name. The binding asks
// it on the browser's main thread, before a start, for each URL the engine
// download fetches first, and records the answer here; the download's open,
// on its worker, reads it. Process-wide, under a lock of its own; any thread.

// URLs with an answer at once: the engine's and a file fetched before it,
// with room for several engine sources over a process's life.
constexpr int PROXY_BROWSER_URLS = 8;
// Longest URL, and longest answer, recorded: longer ones are not recorded,
// so the environment's rules apply to them.
constexpr size_t PROXY_BROWSER_URL_MAX = 1023;
constexpr size_t PROXY_BROWSER_ANSWER_MAX = 1023;

// The first usable entry of answer, a list in the browser's form ("DIRECT",
// "PROXY host:port", "SOCKS host:port" or "HTTPS host:port", separated by
// ";", blanks around them allowed, keywords in any case): PROXY_DIRECT, or
// PROXY_THROUGH with out filled (its variable says "the browser"). SOCKS and
// HTTPS entries (a proxy reached over TLS) cannot be used by the download,
// and neither can an entry that is none of these or whose host and port do
// not parse: each is skipped, logged when log is true. PROXY_BAD when no
// entry is usable (an empty answer included). Any thread.
ProxyVerdict PROXY_ParseBrowserAnswer(std::string_view answer, bool log, ProxyChoice *out) noexcept;

// Records the browser's answer for url (answer null: none, so the entry for
// url goes). A usable one replaces what url had; an answer that is new for
// url is logged as it is read (PROXY_ParseBrowserAnswer), the same answer
// again is not. When the table is full the oldest entry gives way.
void PROXY_SetBrowserAnswer(std::string_view url, const char *answer, size_t len) noexcept;

// What the download of url does: the browser's usable answer recorded for
// exactly that URL, else PROXY_Choose under env. A redirect's target is
// another URL, so the environment's rules hold for it.
ProxyVerdict PROXY_ChooseFor(std::string_view url, const ProxyEnv &env, bool https,
                             std::string_view host, ProxyChoice *out) noexcept;

// Gives the answer recorded for from to to as well, without a log line (none
// recorded for from: none for to either): the engine URLs a release file
// names are learnt after the browser could be asked, and go the way the
// release file went.
void PROXY_ShareBrowserAnswer(std::string_view from, std::string_view to) noexcept;

// Forgets every recorded answer.
void PROXY_ForgetBrowserAnswers() noexcept;

#endif
