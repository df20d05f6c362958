// Proxy choice from the environment.
#include "proxyenv.h"

#include "log.h"
#include "sys_number.h"
#include "text.h"
#include "urlref.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/evp.h>

namespace {

// Decides for one URL whether a download goes direct, through an HTTP proxy or gets a refusal
// verdict. A recorded browser answer for that exact URL is asked first; when there is none, or
// none of its entries was usable, the environment's variables and the no_proxy list decide. Both
// ways end in the same proxy parser, which turns the text into a "host:port" server and a ready
// Basic authorization value, and the CONNECT request is built from these. The browser answers live
// in a fixed table shared by all threads under one mutex; the environment path keeps no state.
std::string_view Set(const char *value)
{
    return value ? Q_TrimBlanks(value) : std::string_view();
}

// Needed because inet_pton takes no brackets: "[::1]" becomes "::1", and a host without them
// passes through unchanged.
std::string_view Unbracket(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// The address of an IP literal, in 16 bytes with its family: false for a name.
struct IpLiteral {
    int family = 0;
    unsigned char bytes[16] = {};
};

// Needs a fresh ip: family is written only on success, and its starting 0 is what tells a name
// from an address. An IPv4 address fills the first 4 of the 16 bytes.
bool ParseIp(std::string_view text, IpLiteral *ip)
{
    char s[64];
    // inet_pton wants a NUL-terminated string, so the view is copied; 63 characters at most leave
    // room for the NUL.
    if (text.size() >= sizeof s)
        return false;
    std::memcpy(s, text.data(), text.size());
    s[text.size()] = 0;
    if (inet_pton(AF_INET, s, ip->bytes) == 1)
        ip->family = AF_INET;
    else if (inet_pton(AF_INET6, s, ip->bytes) == 1)
        ip->family = AF_INET6;
    return ip->family != 0;
}

// Appends text, percent-decoded, to out at *len (at most cap bytes in all).
// False on a "%" without two hexadecimal digits or when it does not fit.
bool Decode(std::string_view text, char *out, size_t *len, size_t cap)
{
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside text: in "%3A" the last index is 2 and the size 3, so it
            // is read and gives 3 * 16 + 10 = 58, a ":". A text ending in "%3" fails.
            int hi = i + 2 < text.size() ? Sys_HexDigit(static_cast<unsigned char>(text[i + 1])) : -1;
            int lo = hi >= 0 ? Sys_HexDigit(static_cast<unsigned char>(text[i + 2])) : -1;
            if (lo < 0)
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (*len >= cap)
            return false;
        out[(*len)++] = c;
    }
    return true;
}

// True when entry, an address or "address/bits" (all bits when none or 0,
// as curl takes it), holds ip.
bool InRange(std::string_view entry, const IpLiteral &ip)
{
    size_t slash = entry.find('/');
    uint64_t bits = 0;
    if (slash != std::string_view::npos &&
        Sys_ParseDecimal(entry.substr(slash + 1), 128, SYS_NUMBER_WHOLE, &bits) != SYS_NUMBER_OK)
        return false;
    IpLiteral e;
    // Families must agree, so an IPv6 entry does not hold an IPv4 host, not even in its mapped
    // form.
    if (!ParseIp(entry.substr(0, slash), &e) || e.family != ip.family)
        return false;
    size_t width = ip.family == AF_INET ? 32 : 128;
    if (bits == 0)
        bits = width;
    if (bits > width)
        return false;
    size_t whole = bits / 8, rest = bits % 8;
    if (std::memcmp(e.bytes, ip.bytes, whole))
        return false;
    unsigned mask = (0xff00u >> rest) & 0xff;
    // The test of rest must come first: with 128 bits whole is 16, one past the end of bytes.
    return !rest || !((e.bytes[whole] ^ ip.bytes[whole]) & mask);
}

// True when text names a SOCKS proxy by its scheme.
bool IsSocks(std::string_view text)
{
    size_t sep = text.find("://");
    if (sep == std::string_view::npos)
        return false;
    // The whole scheme is compared, so "socks5h" needs its own item in the list; a SOCKS proxy
    // written without a scheme is not recognised here.
    std::string_view scheme = text.substr(0, sep);
    for (std::string_view s : {"socks4", "socks4a", "socks5", "socks5h"})
        if (Q_EqualNoCase(scheme, s))
            return true;
    return false;
}

// Most bytes of a browser's entry a log line quotes.
constexpr int BROWSER_ENTRY_LOGGED = 200;

// One URL's recorded browser answer. Under browserlock.
struct BrowserAnswer {
    bool used;
    unsigned long long age; // when it was recorded, to find the oldest
    char url[PROXY_BROWSER_URL_MAX + 1];
    char answer[PROXY_BROWSER_ANSWER_MAX + 1]; // as the browser gave it, to log a new one only
    ProxyVerdict verdict; // PROXY_BAD: nothing usable, the environment's rules apply
    ProxyChoice choice;   // with PROXY_THROUGH
};

// Not recursive: FindAnswer and EntryToTake rely on the caller holding it, and nothing called
// while it is held, logging included, may come back into the functions that take it.
std::mutex browserlock;
BrowserAnswer browseranswers[PROXY_BROWSER_URLS]; // under browserlock
// Counts up with each recorded or shared answer, so a smaller age means an older entry.
unsigned long long browserages;                    // under browserlock

void LogSkipped(std::string_view entry, const char *why)
{
    // A user name and password in an entry are never logged.
    size_t at = entry.rfind('@');
    if (at != std::string_view::npos) {
        size_t blank = entry.find_first_of(" \t");
        std::string_view keyword = entry.substr(0, std::min(blank, at));
        std::string_view host = entry.substr(at + 1);
        Con_Printf("HTTP: the browser's proxy entry \"%.*s ...@%.*s\" is skipped: %s\n",
                   static_cast<int>(std::min<size_t>(keyword.size(), BROWSER_ENTRY_LOGGED)),
                   keyword.data(),
                   static_cast<int>(std::min<size_t>(host.size(), BROWSER_ENTRY_LOGGED)),
                   host.data(), why);
        return;
    }
    // The precision caps the quote and also lets a view without a closing NUL be printed.
    Con_Printf("HTTP: the browser's proxy entry \"%.*s\" is skipped: %s\n",
               static_cast<int>(std::min<size_t>(entry.size(), BROWSER_ENTRY_LOGGED)),
               entry.data(), why);
}

// Matches the URL byte for byte, with no normalising; entries not in use still hold their old URL,
// so used is checked first.
BrowserAnswer *FindAnswer(std::string_view url)
{
    for (BrowserAnswer &a : browseranswers)
        if (a.used && url == a.url)
            return &a;
    return nullptr;
}

// The entry a new URL takes: a free one, else the oldest; never keep.
BrowserAnswer *EntryToTake(const BrowserAnswer *keep)
{
    BrowserAnswer *a = nullptr;
    for (BrowserAnswer &b : browseranswers) {
        if (&b == keep)
            continue;
        // Once a free entry is held, nothing replaces it; among used ones the smaller age wins.
        // With a keep, PROXY_BROWSER_URLS must be at least 2, or the result is null, which the
        // callers do not check.
        if (!a || (a->used && (!b.used || b.age < a->age)))
            a = &b;
    }
    return a;
}

} // namespace

// The values point into the process environment and are not copied, so they must be used before
// anything changes it. The initialisers follow the field order of ProxyEnv. HTTP_PROXY in capitals
// is not read: in a CGI program that variable carries a request's Proxy header.
ProxyEnv PROXY_ReadEnv() noexcept
{
    return {std::getenv("http_proxy"), std::getenv("https_proxy"), std::getenv("HTTPS_PROXY"),
            std::getenv("no_proxy"),   std::getenv("NO_PROXY"),    std::getenv("all_proxy"),
            std::getenv("ALL_PROXY")};
}

// A host that is an IP literal is compared only with address and range entries, a name only as
// text. A "*" counts only as the whole list, not as one entry among others.
bool PROXY_NoProxyMatches(std::string_view list, std::string_view host) noexcept
{
    if (list == "*")
        return true;
    host = Unbracket(host);
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1); // "example.org." is "example.org"
    IpLiteral hostip;
    bool isip = ParseIp(host, &hostip);
    while (!list.empty()) {
        size_t start = list.find_first_not_of(" \t,");
        if (start == std::string_view::npos)
            break;
        // Skipping the separators first leaves at least one character for the entry, so each round
        // shortens the list and the loop ends.
        list.remove_prefix(start);
        size_t end = list.find_first_of(" \t,");
        std::string_view entry = list.substr(0, end);
        list.remove_prefix(end == std::string_view::npos ? list.size() : end);
        if (isip) {
            if (InRange(entry, hostip))
                return true;
            continue;
        }
        if (!entry.empty() && entry.back() == '.')
            entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.')
            entry.remove_prefix(1);
        // An entry of "." or ".." has nothing left after the dots are cut, and would otherwise
        // equal an empty host.
        if (entry.empty())
            continue;
        if (Q_EqualNoCase(host, entry))
            return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            Q_EqualNoCase(host.substr(host.size() - entry.size()), entry))
            return true;
    }
    return false;
}

bool PROXY_Parse(std::string_view text, ProxyChoice *out) noexcept
{
    text = Q_TrimBlanks(text);
    if (size_t sep = text.find("://"); sep != std::string_view::npos) {
        if (!Q_EqualNoCase(text.substr(0, sep), "http"))
            return false;
        text.remove_prefix(sep + 3);
    }
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
        // Only a single closing slash is accepted, so a "/" in a password has to be written as
        // %2F.
        if (slash + 1 != text.size())
            return false;
        text.remove_suffix(1);
    }
    std::string_view userinfo, authority = text;
    bool hasuser = false;
    // The last "@" splits, so a raw one in the password survives: "u:p@ss@host" gives the password
    // "p@ss" and the host "host".
    if (size_t at = text.rfind('@'); at != std::string_view::npos) {
        userinfo = text.substr(0, at);
        authority = text.substr(at + 1);
        hasuser = true;
    }
    std::string_view host;
    int port = 0;
    if (!URL_HostPort(authority, PROXY_DEFAULT_PORT, &host, &port) || host.size() > PROXY_MAX_HOST)
        return false;

    // Stays an empty string without a user; the copy into out then also clears an authorization
    // left from earlier use.
    char authorization[PROXY_AUTH_SIZE] = "";
    if (hasuser) {
        // "user:password", each part decoded on its own so an encoded ":"
        // stays inside the user name.
        char credentials[PROXY_MAX_CREDENTIALS];
        size_t len = 0;
        size_t colon = userinfo.find(':');
        std::string_view user = userinfo.substr(0, colon);
        std::string_view password =
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        // The ":" goes in even without a password, since Basic credentials need it: "user@host" is
        // encoded as "user:".
        if (!Decode(user, credentials, &len, sizeof credentials) ||
            !Decode(":", credentials, &len, sizeof credentials) ||
            !Decode(password, credentials, &len, sizeof credentials))
            return false;
        std::memcpy(authorization, "Basic ", 6);
        // Writes 4 characters for every 3 bytes begun, plus a NUL: 7 bytes of credentials become
        // 12 characters and the NUL. PROXY_AUTH_SIZE must hold that for PROXY_MAX_CREDENTIALS
        // bytes, plus 6 for "Basic ".
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(authorization + 6),
                        reinterpret_cast<const unsigned char *>(credentials), static_cast<int>(len));
    }
    // Brackets keep an IPv6 address's own colons apart from the port's: "::1" with port 3128 is
    // written "[::1]:3128".
    bool v6 = host.find(':') != std::string_view::npos;
    std::snprintf(out->server, sizeof out->server, v6 ? "[%.*s]:%d" : "%.*s:%d",
                  static_cast<int>(host.size()), host.data(), port);
    std::memcpy(out->authorization, authorization, sizeof authorization);
    return true;
}

// A variable that is unset, empty or blank falls through to the next one. With PROXY_DIRECT out is
// not touched; with PROXY_BAD or PROXY_SOCKS it holds the variable's name and empty strings, so a
// caller can say which setting failed.
ProxyVerdict PROXY_Choose(const ProxyEnv &env, bool https, std::string_view host,
                          ProxyChoice *out) noexcept
{
    std::string_view proxy = https ? Set(env.https_proxy) : Set(env.http_proxy);
    const char *variable = https ? "https_proxy or HTTPS_PROXY" : "http_proxy";
    if (https && proxy.empty())
        proxy = Set(env.HTTPS_PROXY);
    if (proxy.empty()) {
        proxy = Set(env.all_proxy);
        if (proxy.empty())
            proxy = Set(env.ALL_PROXY);
        variable = "all_proxy or ALL_PROXY";
    }
    if (proxy.empty())
        return PROXY_DIRECT;
    std::string_view noproxy = Set(env.no_proxy);
    const char *noproxyraw = env.no_proxy;
    if (noproxy.empty()) {
        noproxy = Set(env.NO_PROXY);
        noproxyraw = env.NO_PROXY;
    }
    // A lone "*" is the value itself, blanks included, as curl compares it.
    if (!noproxy.empty() && noproxy == "*" && std::string_view(noproxyraw) != "*")
        noproxy = {};
    // Comes before the proxy is parsed, so an exempt host goes direct even when the proxy value is
    // unusable.
    if (PROXY_NoProxyMatches(noproxy, host))
        return PROXY_DIRECT;
    out->variable = variable;
    ProxyVerdict bad = IsSocks(proxy) ? PROXY_SOCKS : PROXY_BAD;
    if (bad == PROXY_SOCKS || !PROXY_Parse(proxy, out)) {
        out->server[0] = 0;
        out->authorization[0] = 0;
        return bad;
    }
    return PROXY_THROUGH;
}

int PROXY_ConnectRequest(const ProxyChoice &proxy, std::string_view target, char *out,
                         size_t size) noexcept
{
    int n = std::snprintf(out, size,
                          "CONNECT %.*s HTTP/1.1\r\nHost: %.*s\r\n%s%s%sUser-Agent: Vyrmark\r\n\r\n",
                          static_cast<int>(target.size()), target.data(),
                          static_cast<int>(target.size()), target.data(),
                          proxy.authorization[0] ? "Proxy-Authorization: " : "",
                          proxy.authorization, proxy.authorization[0] ? "\r\n" : "");
    // snprintf returns the full length without the NUL, so n equal to size already means a cut
    // text. It is emptied so that half a request cannot be sent.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size)
            out[0] = 0;
        return -1;
    }
    return n;
}

// Entries are tried in order and the first usable one decides: "SOCKS5 s:1080; PROXY p:8080;
// DIRECT" skips the first, returns PROXY_THROUGH with "p:8080" and does not reach DIRECT. out is
// written only for PROXY_THROUGH; an answer without a usable entry, an empty one included, is
// PROXY_BAD.
ProxyVerdict PROXY_ParseBrowserAnswer(std::string_view answer, bool log, ProxyChoice *out) noexcept
{
    while (!answer.empty()) {
        size_t semi = answer.find(';');
        std::string_view entry = Q_TrimBlanks(answer.substr(0, semi));
        answer.remove_prefix(semi == std::string_view::npos ? answer.size() : semi + 1);
        if (entry.empty())
            continue;
        size_t blank = entry.find_first_of(" \t");
        std::string_view keyword = entry.substr(0, blank);
        std::string_view rest;
        if (blank != std::string_view::npos)
            rest = Q_TrimBlanks(entry.substr(blank));
        const char *why = "it cannot be used";
        if (Q_EqualNoCase(keyword, "DIRECT") && rest.empty())
            return PROXY_DIRECT;
        if (Q_EqualNoCase(keyword, "PROXY")) {
            // host:port alone: the browser's form has no scheme, path or user.
            ProxyChoice choice;
            if (!rest.empty() && rest.find_first_of("/@ \t") == std::string_view::npos &&
                PROXY_Parse(rest, &choice)) {
                std::memcpy(out->server, choice.server, sizeof out->server);
                out->authorization[0] = 0;
                out->variable = "the browser";
                return PROXY_THROUGH;
            }
        } else if (Q_EqualNoCase(keyword, "SOCKS") || Q_EqualNoCase(keyword, "SOCKS4") ||
                   Q_EqualNoCase(keyword, "SOCKS5")) {
            why = "SOCKS is not supported, only http proxies";
        } else if (Q_EqualNoCase(keyword, "HTTPS")) {
            why = "a proxy reached over TLS is not supported, only http proxies";
        }
        if (log)
            LogSkipped(entry, why);
    }
    return PROXY_BAD;
}

// A null answer forgets the URL. One that is too long does so too, so an earlier answer does not
// stay in force after the browser has given another.
void PROXY_SetBrowserAnswer(std::string_view url, const char *answer, size_t len) noexcept
{
    std::lock_guard<std::mutex> hold(browserlock);
    BrowserAnswer *a = FindAnswer(url);
    if (!answer || url.size() > PROXY_BROWSER_URL_MAX || len > PROXY_BROWSER_ANSWER_MAX) {
        if (a)
            a->used = false;
        if (answer)
            Con_Printf("HTTP: the browser's proxy answer or its URL is too long: the "
                       "environment's proxy rules apply\n");
        return;
    }
    std::string_view text(answer, len);
    if (a && text == a->answer)
        return; // asked again, the same answer: logged already
    if (!a) {
        a = EntryToTake(nullptr);
        // Fits with its NUL because longer URLs returned above.
        std::memcpy(a->url, url.data(), url.size());
        a->url[url.size()] = 0;
        a->used = true;
    }
    a->age = ++browserages;
    std::memcpy(a->answer, text.data(), text.size());
    a->answer[text.size()] = 0;
    // For a verdict other than PROXY_THROUGH, choice may still hold what an earlier answer left
    // there, so it must be read only with that verdict.
    a->verdict = PROXY_ParseBrowserAnswer(text, true, &a->choice);
    if (a->verdict == PROXY_THROUGH)
        Con_Printf("HTTP: the browser names proxy %s for a download\n", a->choice.server);
    else if (a->verdict == PROXY_DIRECT)
        Con_Printf("HTTP: the browser sends a download straight to its server\n");
    else
        Con_Printf("HTTP: the browser's proxy answer has no usable entry: the environment's "
                   "proxy rules apply\n");
}

// The browser's PROXY_DIRECT also overrides the environment; only a missing answer or PROXY_BAD
// falls through to it.
ProxyVerdict PROXY_ChooseFor(std::string_view url, const ProxyEnv &env, bool https,
                             std::string_view host, ProxyChoice *out) noexcept
{
    {
        std::lock_guard<std::mutex> hold(browserlock);
        const BrowserAnswer *a = FindAnswer(url);
        // Copied while the lock is held, since another thread may reuse the entry as soon as it is
        // released.
        if (a && a->verdict == PROXY_THROUGH)
            *out = a->choice;
        if (a && a->verdict != PROXY_BAD)
            return a->verdict;
    }
    return PROXY_Choose(env, https, host, out);
}

// Gives to the same answer as from, so that both URLs take the same route, without parsing or
// logging it again.
void PROXY_ShareBrowserAnswer(std::string_view from, std::string_view to) noexcept
{
    std::lock_guard<std::mutex> hold(browserlock);
    const BrowserAnswer *source = FindAnswer(from);
    BrowserAnswer *a = FindAnswer(to);
    if (from == to)
        return;
    if (!source || to.size() > PROXY_BROWSER_URL_MAX) {
        // No answer for the release file now: nor for its engines.
        if (a)
            a->used = false;
        return;
    }
    if (!a)
        a = EntryToTake(source);
    BrowserAnswer copy = *source;
    *a = copy;
    // Has to follow the copy, which brought the source's URL and age along.
    std::memcpy(a->url, to.data(), to.size());
    a->url[to.size()] = 0;
    a->age = ++browserages;
}

// Clearing used is enough: lookups pass over such entries and new URLs take them first.
void PROXY_ForgetBrowserAnswers() noexcept
{
    std::lock_guard<std::mutex> hold(browserlock);
    for (BrowserAnswer &a : browseranswers)
        a.used = false;
}
