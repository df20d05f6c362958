// Table tests of the pure parts under https, redirects and proxies: URL
// splitting and reference resolution, the address classifier, the proxy
// choice from the environment and the CONNECT request.
#include "netclass.h"
#include "proxyenv.h"
#include "support.h"
#include "urlref.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace {

// ---- URL references ----

struct ResolveCase {
    const char *ref;
    const char *target; // null: does not fit
};

std::string Resolve(const std::string &base, const std::string &ref, size_t size = 2048)
{
    std::vector<char> out(size);
    int n = URL_Resolve(base, ref, out.data(), out.size());
    if (n < 0)
        return "(no fit)";
    EXPECT_EQ(std::strlen(out.data()), static_cast<size_t>(n)) << ref;
    return out.data();
}

// Every example of RFC 3986 section 5.4, the fragment dropped from each
// target (a request never carries one).
TEST(UrlRef, ResolvesEveryExampleOfTheStandard)
{
    const ResolveCase cases[] = {
        // Normal examples.
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"}, {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"}, {"g?y#s", "http://a/b/c/g?y"}, {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y"}, {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"},
        {"../../", "http://a/"}, {"../../g", "http://a/g"},
        // Abnormal examples.
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"}, {"g#s/../x", "http://a/b/c/g"}, {"http:g", "http:g"},
    };
    for (const ResolveCase &c : cases)
        EXPECT_EQ(Resolve("http://a/b/c/d;p?q", c.ref), c.target) << "reference \"" << c.ref << "\"";
}

// The Location forms a server sends on a redirect, against the address the
// download is at.
TEST(UrlRef, ResolvesTheLocationFormsOfARedirect)
{
    struct Case {
        const char *name, *base, *location, *target;
    };
    const Case cases[] = {
        {"Absolute", "http://127.0.0.1:8080/a/b", "https://127.0.0.1:8443/x", "https://127.0.0.1:8443/x"},
        {"AbsolutePath", "https://127.0.0.1:8443/a/b?q", "/file.bin", "https://127.0.0.1:8443/file.bin"},
        {"PathWithoutSlash", "http://127.0.0.1:8080/dir/old", "new.bin", "http://127.0.0.1:8080/dir/new.bin"},
        {"DotDot", "http://127.0.0.1:8080/a/b/c", "../d", "http://127.0.0.1:8080/a/d"},
        {"DotDotPastTheRoot", "http://127.0.0.1:8080/a", "../../../d", "http://127.0.0.1:8080/d"},
        {"Dot", "http://127.0.0.1:8080/a/b", "./c", "http://127.0.0.1:8080/a/c"},
        {"QueryOnly", "http://127.0.0.1:8080/a/b?old", "?new", "http://127.0.0.1:8080/a/b?new"},
        {"FragmentDropped", "http://127.0.0.1:8080/a", "/b#part", "http://127.0.0.1:8080/b"},
        {"NetworkPathKeepsTheScheme", "https://127.0.0.1:8443/a", "//127.0.0.2:9/b", "https://127.0.0.2:9/b"},
        {"BaseWithoutPath", "http://127.0.0.1:8080", "file", "http://127.0.0.1:8080/file"},
        {"BaseWithoutPathQuery", "http://127.0.0.1:8080", "?x", "http://127.0.0.1:8080?x"},
        {"DotsInAnAbsoluteLocation", "http://h/", "http://127.0.0.1/a/./b/../c", "http://127.0.0.1/a/c"},
        {"SchemeLetterCaseKept", "http://h/", "HTTPS://127.0.0.1/x", "HTTPS://127.0.0.1/x"},
        {"Ipv6Authority", "http://[::1]:8080/a/b", "c", "http://[::1]:8080/a/c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Resolve(c.base, c.location), c.target) << c.name;
}

TEST(UrlRef, RefusesATargetThatDoesNotFitAndLeavesTheBufferEmpty)
{
    std::string base = "http://127.0.0.1/";
    // "http://127.0.0.1/" and 10 bytes: 27 characters and the NUL.
    EXPECT_EQ(Resolve(base, "0123456789", 28), "http://127.0.0.1/0123456789");
    EXPECT_EQ(Resolve(base, "0123456789", 27), "(no fit)");
    // Dot segments go before the length counts.
    EXPECT_EQ(Resolve(base, "a/../0123456789", 28), "http://127.0.0.1/0123456789");
    // A segment longer than the buffer that a later ".." removes (the fuzz
    // target found this refused once).
    EXPECT_EQ(Resolve(base, std::string(40, 'a') + "/../0123456789", 28), "http://127.0.0.1/0123456789");
    EXPECT_EQ(Resolve("x:" + std::string(40, 'b') + "/../", "d/.", 6), "x:/d/");
    char out[8] = "xxxxxxx";
    EXPECT_EQ(URL_Resolve(base, std::string(3000, 'a'), out, sizeof out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(URL_Resolve(base, "a", out, 0), -1);
}

TEST(UrlRef, SplitsIntoPartsThatRecomposeToTheText)
{
    struct Case {
        const char *text, *scheme, *authority, *path, *query, *fragment;
        bool hasscheme, hasauthority, hasquery, hasfragment;
    };
    const Case cases[] = {
        {"http://h:80/p/q?x=1#f", "http", "h:80", "/p/q", "x=1", "f", true, true, true, true},
        {"https://[::1]:8443", "https", "[::1]:8443", "", "", "", true, true, false, false},
        {"http://", "http", "", "", "", "", true, true, false, false},
        {"/p?", "", "", "/p", "", "", false, false, true, false},
        {"?q#", "", "", "", "q", "", false, false, true, true},
        {"//h/p", "", "h", "/p", "", "", false, true, false, false},
        {"1a:b", "", "", "1a:b", "", "", false, false, false, false},
        {":x", "", "", ":x", "", "", false, false, false, false},
        {"a+b-c.d:rest", "a+b-c.d", "", "rest", "", "", true, false, false, false},
        {"g#s?x", "", "", "g", "", "s?x", false, false, false, true},
        {"", "", "", "", "", "", false, false, false, false},
    };
    for (const Case &c : cases) {
        UrlParts u = URL_Split(c.text);
        EXPECT_EQ(u.scheme, c.scheme) << c.text;
        EXPECT_EQ(u.authority, c.authority) << c.text;
        EXPECT_EQ(u.path, c.path) << c.text;
        EXPECT_EQ(u.query, c.query) << c.text;
        EXPECT_EQ(u.fragment, c.fragment) << c.text;
        EXPECT_EQ(u.hasscheme, c.hasscheme) << c.text;
        EXPECT_EQ(u.hasauthority, c.hasauthority) << c.text;
        EXPECT_EQ(u.hasquery, c.hasquery) << c.text;
        EXPECT_EQ(u.hasfragment, c.hasfragment) << c.text;
        std::string back = (u.hasscheme ? std::string(u.scheme) + ":" : "") +
                           (u.hasauthority ? "//" + std::string(u.authority) : "") +
                           std::string(u.path) + (u.hasquery ? "?" + std::string(u.query) : "") +
                           (u.hasfragment ? "#" + std::string(u.fragment) : "");
        EXPECT_EQ(back, c.text);
    }
}

TEST(UrlRef, RemovesDotSegments)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/a/b/c/./../../g", "/a/g"}, {"mid/content=5/../6", "mid/6"}, {"/..", "/"},
        {"/.", "/"}, {"..", ""}, {"../a", "a"}, {"/a//../b", "/a/b"}, {"/a/b/..", "/a/"},
        {"", ""}, {"/a/.b/..c", "/a/.b/..c"},
    };
    for (const auto &[in, want] : cases) {
        char out[64];
        int n = URL_RemoveDotSegments(in, out, sizeof out);
        EXPECT_EQ(std::string(out), want) << in;
        EXPECT_EQ(n, static_cast<int>(std::strlen(want))) << in;
    }
}

TEST(UrlRef, TakesHostAndPortFromAnAuthority)
{
    struct Case {
        const char *authority;
        bool ok;
        const char *host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 443},     {"127.0.0.1:8443", true, "127.0.0.1", 8443},
        {"[::1]", true, "::1", 443},               {"[::1]:9", true, "::1", 9},
        {"user:pw@host:81", true, "host", 81},     {"host:", true, "host", 443},
        {"host:0", false, "", 0},                  {"host:65536", false, "", 0},
        {"host:12a", false, "", 0},                {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},                  {"", false, "", 0},
        {":80", false, "", 0},                     {"host:000080", false, "", 0},
    };
    for (const Case &c : cases) {
        std::string_view host = "unchanged";
        int port = -7;
        EXPECT_EQ(URL_HostPort(c.authority, 443, &host, &port), c.ok) << c.authority;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.authority;
            EXPECT_EQ(port, c.port) << c.authority;
        } else {
            EXPECT_EQ(host, "unchanged") << c.authority;
            EXPECT_EQ(port, -7) << c.authority;
        }
    }
}

// ---- address classes ----

TEST(NetClass, ClassifiesLoopbackPrivateAndLinkLocalAddresses)
{
    const std::pair<const char *, NetAddrClass> cases[] = {
        {"127.0.0.1", NA_LOOPBACK},       {"127.255.255.254", NA_LOOPBACK},
        {"0.0.0.0", NA_LOOPBACK},         {"0.1.2.3", NA_LOOPBACK},
        {"10.0.0.1", NA_PRIVATE},         {"10.255.255.255", NA_PRIVATE},
        {"172.16.0.1", NA_PRIVATE},       {"172.31.255.255", NA_PRIVATE},
        {"172.15.255.255", NA_PUBLIC},    {"172.32.0.0", NA_PUBLIC},
        {"192.168.1.1", NA_PRIVATE},      {"192.169.0.1", NA_PUBLIC},
        {"100.64.0.1", NA_PRIVATE},       {"100.127.255.255", NA_PRIVATE},
        {"100.63.255.255", NA_PUBLIC},    {"100.128.0.0", NA_PUBLIC},
        {"::ffff:100.100.1.1", NA_PRIVATE},
        {"169.254.169.254", NA_LINKLOCAL}, {"169.253.0.1", NA_PUBLIC},
        {"8.8.8.8", NA_PUBLIC},           {"128.0.0.1", NA_PUBLIC},
        {"11.0.0.1", NA_PUBLIC},          {"192.0.2.10", NA_PUBLIC},
        {"::1", NA_LOOPBACK},             {"::", NA_LOOPBACK},
        {"::2", NA_PUBLIC},               {"fc00::1", NA_PRIVATE},
        {"fdff:ffff::1", NA_PRIVATE},     {"fe00::1", NA_PUBLIC},
        {"fe80::1", NA_LINKLOCAL},        {"febf:ffff::1", NA_LINKLOCAL},
        {"fec0::1", NA_PUBLIC},           {"2001:db8::1", NA_PUBLIC},
        {"::ffff:127.0.0.1", NA_LOOPBACK}, {"::ffff:10.1.2.3", NA_PRIVATE},
        {"::ffff:8.8.8.8", NA_PUBLIC},    {"::ffff:169.254.0.1", NA_LINKLOCAL},
    };
    for (const auto &[text, want] : cases) {
        sockaddr_storage ss{};
        if (std::strchr(text, ':')) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
        } else {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
        }
        NetAddrClass got = NET_ClassifyAddress(reinterpret_cast<sockaddr *>(&ss));
        EXPECT_EQ(got, want) << text;
        EXPECT_EQ(NET_IsInternal(got), want != NA_PUBLIC) << text;
    }
    for (const char *text : {"127.0.0.1", "::1", "fe80::1", "::ffff:1.2.3.4"})
        EXPECT_TRUE(NET_IsAddressLiteral(text)) << text;
    for (const char *text : {"one.test", "[::1]", "127.0.0.1:80", "1.2.3", "", "localhost"})
        EXPECT_FALSE(NET_IsAddressLiteral(text)) << text;
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(NET_ClassifyAddress(reinterpret_cast<sockaddr *>(&unix)), NA_PUBLIC);
}

// A URL's host text in every form browsers read as an address, and the
// names of this machine, without a lookup.
TEST(NetClass, ReadsTheHostTextOfAUrlAsBrowsersDo)
{
    struct Case {
        const char *host;
        NetHostKind kind;
        const char *address; // NH_ADDRESS: the address it is
    };
    const Case cases[] = {
        {"127.0.0.1", NH_ADDRESS, "127.0.0.1"},     {"2130706433", NH_ADDRESS, "127.0.0.1"},
        {"127.1", NH_ADDRESS, "127.0.0.1"},         {"127.0.1", NH_ADDRESS, "127.0.0.1"},
        {"0x7f000001", NH_ADDRESS, "127.0.0.1"},    {"0X7F.1", NH_ADDRESS, "127.0.0.1"},
        {"0177.0.0.1", NH_ADDRESS, "127.0.0.1"},    {"0", NH_ADDRESS, "0.0.0.0"},
        {"127.0.0.1.", NH_ADDRESS, "127.0.0.1"},    {"%31%32%37.0.0.1", NH_ADDRESS, "127.0.0.1"},
        {"10.0.0.1", NH_ADDRESS, "10.0.0.1"},       {"0xa000001", NH_ADDRESS, "10.0.0.1"},
        {"4294967295", NH_ADDRESS, "255.255.255.255"}, {"0x", NH_ADDRESS, "0.0.0.0"},
        {"::1", NH_ADDRESS, "::1"},                 {"[::1]", NH_ADDRESS, "::1"},
        {"[::ffff:7f00:1]", NH_ADDRESS, "::ffff:127.0.0.1"},
        {"fe80::1%25eth0", NH_ADDRESS, "fe80::1"},
        {"localhost", NH_LOCALNAME, ""},            {"LocalHost", NH_LOCALNAME, ""},
        {"localhost.", NH_LOCALNAME, ""},           {"a.b.localhost", NH_LOCALNAME, ""},
        {"local%68ost", NH_LOCALNAME, ""},
        {"notlocalhost", NH_NAME, ""},              {"localhost.example", NH_NAME, ""},
        {"4294967296", NH_NAME, ""},                {"256.1.1.1", NH_NAME, ""},
        {"1.2.3.4.5", NH_NAME, ""},                 {"08.1", NH_NAME, ""},
        {"0x1g", NH_NAME, ""},                      {"1..1", NH_NAME, ""},
        {"example.test", NH_NAME, ""},              {"", NH_NAME, ""},
        {"[nonsense]", NH_NAME, ""},
    };
    for (const Case &c : cases) {
        sockaddr_storage ss{};
        EXPECT_EQ(NET_ReadHostText(c.host, &ss), c.kind) << c.host;
        if (c.kind != NH_ADDRESS)
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void *bytes = ss.ss_family == AF_INET
                                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(&ss)->sin_addr)
                                : static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
        inet_ntop(ss.ss_family, bytes, text, sizeof text);
        EXPECT_STREQ(text, c.address) << c.host;
    }
}

// Every address of this machine's interfaces is inside, whatever its class;
// the test hook adds one that is public by its class.
TEST(NetClass, AddressesOfThisMachineAreInside)
{
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int seen = 0;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        seen++;
        EXPECT_TRUE(NET_IsOwnAddress(i->ifa_addr)) << i->ifa_name;
        EXPECT_TRUE(NET_IsInside(i->ifa_addr)) << i->ifa_name;
    }
    freeifaddrs(list);
    EXPECT_GT(seen, 0); // loopback at least

    sockaddr_in in{};
    in.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.7", &in.sin_addr), 1);
    const auto *a = reinterpret_cast<const sockaddr *>(&in);
    EXPECT_FALSE(NET_IsInside(a));
    NET_SetOwnAddressesForTests([](const sockaddr *addr) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(addr);
        return addr->sa_family == AF_INET && v4->sin_addr.s_addr == htonl(0xc0000207);
    });
    EXPECT_TRUE(NET_IsInside(a));
    NET_SetOwnAddressesForTests(nullptr);
    EXPECT_FALSE(NET_IsInside(a));
}

// ---- proxy choice ----

TEST(ProxyEnv, ParsesProxyTexts)
{
    struct Case {
        const char *text;
        bool ok;
        const char *server, *authorization;
    };
    const Case cases[] = {
        {"http://127.0.0.1:3128", true, "127.0.0.1:3128", ""},
        {"127.0.0.1:3128", true, "127.0.0.1:3128", ""},
        {"HTTP://127.0.0.1:3128/", true, "127.0.0.1:3128", ""},
        {"  127.0.0.1:3128  ", true, "127.0.0.1:3128", ""},
        {"127.0.0.1", true, "127.0.0.1:1080", ""},
        {"http://[::1]:8080", true, "[::1]:8080", ""},
        // "Aladdin:open sesame" is the classic example of Basic.
        {"http://Aladdin:open%20sesame@127.0.0.1:3128", true, "127.0.0.1:3128",
         "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"u%3Ax:p@w@127.0.0.1:1", true, "127.0.0.1:1", "Basic dTp4OnBAdw=="},
        {"user@127.0.0.1:3128", true, "127.0.0.1:3128", "Basic dXNlcjo="},
        {"socks5://127.0.0.1:1080", false, "", ""},
        {"https://127.0.0.1:3128", false, "", ""},
        {"http://127.0.0.1:3128/path", false, "", ""},
        {"http://127.0.0.1:99999", false, "", ""},
        {"http://", false, "", ""},
        {"user:p%4@127.0.0.1:1", false, "", ""},
        {"user:p%zz@127.0.0.1:1", false, "", ""},
    };
    for (const Case &c : cases) {
        ProxyChoice p;
        std::strcpy(p.server, "unchanged");
        std::strcpy(p.authorization, "unchanged");
        EXPECT_EQ(PROXY_Parse(c.text, &p), c.ok) << c.text;
        EXPECT_STREQ(p.server, c.ok ? c.server : "unchanged") << c.text;
        EXPECT_STREQ(p.authorization, c.ok ? c.authorization : "unchanged") << c.text;
    }
    // Credentials up to the limit fit; one more character does not.
    std::string longest = std::string(PROXY_MAX_CREDENTIALS - 1, 'u') + ":";
    ProxyChoice p;
    EXPECT_TRUE(PROXY_Parse(longest + "@127.0.0.1:1", &p));
    EXPECT_EQ(std::strlen(p.authorization), PROXY_AUTH_SIZE - 1);
    EXPECT_FALSE(PROXY_Parse("u" + longest + "@127.0.0.1:1", &p));
    EXPECT_FALSE(PROXY_Parse(std::string(PROXY_MAX_HOST + 1, 'h') + ":1", &p));
    EXPECT_TRUE(PROXY_Parse(std::string(PROXY_MAX_HOST, 'h') + ":65535", &p));
}

// The rows marked "curl" are curl's own answers (7.88, no_proxy with
// http_proxy set, each host a loopback literal so nothing is looked up).
TEST(ProxyEnv, NoProxyMatchesNamesSuffixesAndExactAddresses)
{
    struct Case {
        const char *list, *host;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything.example", true},
        {"*", "127.0.0.1", true},
        {"example.org", "example.org", true},
        {"example.org", "EXAMPLE.ORG", true},
        {"example.org", "www.example.org", true},
        {".example.org", "www.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"example.org", "example.org.evil", false},
        {"example.org", "example.org.", true},
        {"a.test, b.test ,c.test", "b.test", true},
        {"a.test,,c.test", "x.c.test", true},
        {"a.test", "b.test", false},
        {"", "a.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"0.0.1", "127.0.0.1", false}, // addresses are not domains
        {"::1", "[::1]", true}, // curl
        {"[::1]", "::1", false}, // curl: an entry in brackets matches nothing
        {"[::1]", "[::1]", false}, // curl
        {"::1", "127.0.0.1", false}, // curl
        {"0:0::1", "::1", true},
        {"::1", "::2", false},
        {"*.test", "a.test", false}, // only "*" alone means every host
        {"a.test,*", "z.other", false}, // curl ("foo,*")
        {"*,foo", "127.0.0.1", false}, // curl
        {"*,foo", "[::1]", false}, // curl
        {"127.0.0.0/8", "127.0.0.1", true}, // curl
        {"127.0.0.0/24", "127.0.0.1", true}, // curl
        {"127.0.0.0/8", "[::1]", false}, // curl
        {"127.0.0.1/33", "127.0.0.1", false}, // curl
        {"10.0.0.0/8", "127.0.0.1", false},
        {"127.0.0.1/32", "127.0.0.1", true},
        {"127.0.0.2/31", "127.0.0.3", true}, // curl
        {"127.0.0.4/31", "127.0.0.3", false}, // curl
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "fec0::1", false},
        {"0.0.0.0/0", "127.0.0.3", false}, // curl: no bits is all of them
        {"127.0.0.1/0", "127.0.0.1", true}, // curl
        {"127.0.0.0/x", "127.0.0.1", false},
        {"foo 127.0.0.1", "127.0.0.1", true}, // curl
        {"foo, 127.0.0.1", "127.0.0.1", true}, // curl
        {"foo\t127.0.0.1", "127.0.0.1", true},
        {"a.test b.test", "x.b.test", true},
        {" , ,, ", "a.test", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PROXY_NoProxyMatches(c.list, c.host), c.match)
            << "no_proxy \"" << c.list << "\" host " << c.host;
}

TEST(ProxyEnv, ChoosesTheVariableForTheSchemeAsCurlDoes)
{
    struct Case {
        const char *name;
        ProxyEnv env;
        bool https;
        const char *host;
        ProxyVerdict verdict;
        const char *server;
    };
    const char *p1 = "127.0.0.1:1001", *p2 = "127.0.0.1:1002", *p3 = "127.0.0.1:1003";
    const char *p4 = "127.0.0.1:1004", *p5 = "127.0.0.1:1005";
    const char *none = nullptr;
    const Case cases[] = {
        {"NothingSet", {}, false, "a.test", PROXY_DIRECT, ""},
        {"HttpProxyForHttp", {p1, nullptr, nullptr, nullptr, nullptr, none, none}, false, "a.test", PROXY_THROUGH, p1},
        {"HttpProxyNotForHttps", {p1, nullptr, nullptr, nullptr, nullptr, none, none}, true, "a.test", PROXY_DIRECT, ""},
        {"HttpsProxyForHttps", {p1, p2, p3, nullptr, nullptr, none, none}, true, "a.test", PROXY_THROUGH, p2},
        {"UpperCaseHttpsProxy", {nullptr, nullptr, p3, nullptr, nullptr, none, none}, true, "a.test", PROXY_THROUGH, p3},
        {"EmptyLowerCaseFallsToUpper", {nullptr, "", p3, nullptr, nullptr, none, none}, true, "a.test", PROXY_THROUGH, p3},
        {"HttpsProxyNotForHttp", {nullptr, p2, p3, nullptr, nullptr, none, none}, false, "a.test", PROXY_DIRECT, ""},
        {"NoProxyNamesHost", {p1, p2, nullptr, "a.test", nullptr, none, none}, true, "a.test", PROXY_DIRECT, ""},
        {"UpperNoProxy", {p1, nullptr, nullptr, nullptr, "a.test", none, none}, false, "a.test", PROXY_DIRECT, ""},
        {"LowerNoProxyWins", {p1, nullptr, nullptr, "b.test", "a.test", none, none}, false, "a.test", PROXY_THROUGH, p1},
        {"NoProxyOtherHost", {p1, nullptr, nullptr, "b.test", nullptr, none, none}, false, "a.test", PROXY_THROUGH, p1},
        {"BadProxy", {"ftp://127.0.0.1:1", nullptr, nullptr, nullptr, nullptr, none, none}, false, "a.test", PROXY_BAD, ""},
        {"BadProxyButNoProxy", {"ftp://x", nullptr, nullptr, "*", nullptr, none, none}, false, "a.test", PROXY_DIRECT, ""},
        {"BlankProxy", {"  ", nullptr, nullptr, nullptr, nullptr, none, none}, false, "a.test", PROXY_DIRECT, ""},
        // all_proxy, then ALL_PROXY, when the scheme's own are not set.
        {"AllProxyForHttp", {none, none, none, none, none, p4, p5}, false, "a.test", PROXY_THROUGH, p4},
        {"AllProxyForHttps", {none, none, none, none, none, p4, p5}, true, "a.test", PROXY_THROUGH, p4},
        {"UpperAllProxy", {none, none, none, none, none, "", p5}, true, "a.test", PROXY_THROUGH, p5},
        {"SchemeOwnWinsOverAll", {p1, p2, none, none, none, p4, p5}, false, "a.test", PROXY_THROUGH, p1},
        {"HttpsOwnWinsOverAll", {p1, none, p3, none, none, p4, p5}, true, "a.test", PROXY_THROUGH, p3},
        {"NoProxyOverAll", {none, none, none, "a.test", none, p4, none}, true, "a.test", PROXY_DIRECT, ""},
        // SOCKS, told apart from other unusable texts.
        {"Socks5h", {none, "socks5h://127.0.0.1:1080", none, none, none, none, none}, true, "a.test", PROXY_SOCKS, ""},
        {"Socks4InAll", {none, none, none, none, none, "SOCKS4://127.0.0.1", none}, false, "a.test", PROXY_SOCKS, ""},
        {"Socks5", {"socks5://127.0.0.1", none, none, none, none, none, none}, false, "a.test", PROXY_SOCKS, ""},
        {"Socks4a", {"socks4a://127.0.0.1", none, none, none, none, none, none}, false, "a.test", PROXY_SOCKS, ""},
        {"BadInAll", {none, none, none, none, none, "ftp://127.0.0.1", none}, false, "a.test", PROXY_BAD, ""},
        // A lone "*" only, blanks included, as curl compares it.
        {"LoneStar", {p1, none, none, "*", none, none, none}, false, "a.test", PROXY_DIRECT, ""},
        {"StarWithBlanks", {p1, none, none, " * ", none, none, none}, false, "a.test", PROXY_THROUGH, p1},
        {"StarAmongOthers", {p1, none, none, "*,foo", none, none, none}, false, "127.0.0.1", PROXY_THROUGH, p1},
    };
    for (const Case &c : cases) {
        ProxyChoice p{};
        EXPECT_EQ(PROXY_Choose(c.env, c.https, c.host, &p), c.verdict) << c.name;
        if (c.verdict != PROXY_DIRECT) {
            EXPECT_STREQ(p.server, c.server) << c.name;
            bool fromall = !(c.https ? (c.env.https_proxy && *c.env.https_proxy) ||
                                           (c.env.HTTPS_PROXY && *c.env.HTTPS_PROXY)
                                     : c.env.http_proxy && *c.env.http_proxy);
            EXPECT_STREQ(p.variable, fromall      ? "all_proxy or ALL_PROXY"
                                     : c.https    ? "https_proxy or HTTPS_PROXY"
                                                  : "http_proxy")
                << c.name;
        }
    }
}

// The browser's answers: the first usable entry, whatever comes after it.
TEST(ProxyEnv, TakesTheFirstUsableEntryOfTheBrowsersAnswer)
{
    struct Case {
        const char *answer;
        ProxyVerdict verdict;
        const char *server;
    };
    const Case cases[] = {
        {"DIRECT", PROXY_DIRECT, ""},
        {"  direct ;PROXY 127.0.0.1:1", PROXY_DIRECT, ""},
        {"PROXY 127.0.0.1:3128", PROXY_THROUGH, "127.0.0.1:3128"},
        {"proxy\tproxy.test:8080; DIRECT", PROXY_THROUGH, "proxy.test:8080"},
        {"PROXY [::1]:3128", PROXY_THROUGH, "[::1]:3128"},
        {";;SOCKS 1.2.3.4:1080; SOCKS5 h:1; PROXY 127.0.0.1:2", PROXY_THROUGH, "127.0.0.1:2"},
        {"HTTPS 127.0.0.1:443; PROXY 127.0.0.1:3", PROXY_THROUGH, "127.0.0.1:3"},
        // The browser's form has no scheme, user or path; nor a second word.
        {"PROXY http://127.0.0.1:1; PROXY me@127.0.0.1:2; PROXY 127.0.0.1:3/x", PROXY_BAD, ""},
        {"PROXY 127.0.0.1:1 extra; DIRECT now", PROXY_BAD, ""},
        {"PROXY; PROXY 127.0.0.1:0; PROXY 127.0.0.1:99999", PROXY_BAD, ""},
        {"", PROXY_BAD, ""},
        {" ; ", PROXY_BAD, ""},
        {"SOCKS 1.2.3.4:1080", PROXY_BAD, ""},
        {"FTP 127.0.0.1:21", PROXY_BAD, ""},
    };
    for (const Case &c : cases) {
        ProxyChoice p{};
        EXPECT_EQ(PROXY_ParseBrowserAnswer(c.answer, false, &p), c.verdict) << c.answer;
        if (c.verdict == PROXY_THROUGH) {
            EXPECT_STREQ(p.server, c.server) << c.answer;
            EXPECT_STREQ(p.authorization, "") << c.answer;
            EXPECT_STREQ(p.variable, "the browser") << c.answer;
        }
    }
    // An entry skipped for its user name and password logs neither.
    size_t before = vyrtest::LogText().size();
    ProxyChoice p{};
    EXPECT_EQ(PROXY_ParseBrowserAnswer("PROXY alice:s3cret@proxy.test:3128; SOCKS bob:pw@h:1; DIRECT",
                                       true, &p),
              PROXY_DIRECT);
    const std::string log = vyrtest::LogText().substr(before);
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("alice"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw@"), std::string::npos) << log;
    EXPECT_NE(log.find("\"PROXY ...@proxy.test:3128\" is skipped"), std::string::npos) << log;
}

// An answer holds for its URL alone: another URL (a redirect's target), a
// URL whose answer went, or one that has nothing usable follows the
// environment.
TEST(ProxyEnv, TheBrowsersAnswerHoldsForItsUrlAlone)
{
    const char *engine = "http://a.test/engine", *other = "http://b.test/engine";
    ProxyEnv env{"127.0.0.1:9", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto choose = [&](const char *url, std::string *server) {
        ProxyChoice p{};
        ProxyVerdict v = PROXY_ChooseFor(url, env, false, "a.test", &p);
        *server = v == PROXY_THROUGH ? p.server : "";
        return v;
    };
    std::string server;
    auto set = [](const char *url, const char *answer) {
        PROXY_SetBrowserAnswer(url, answer, answer ? std::strlen(answer) : 0);
    };
    set(engine, "PROXY 127.0.0.1:3128");
    EXPECT_EQ(choose(engine, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:3128");
    EXPECT_EQ(choose(other, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:9") << "the environment's";
    set(engine, "DIRECT");
    EXPECT_EQ(choose(engine, &server), PROXY_DIRECT);
    set(engine, "SOCKS 1.2.3.4:1080");
    EXPECT_EQ(choose(engine, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:9");
    set(engine, "DIRECT");
    set(engine, nullptr);
    EXPECT_EQ(choose(engine, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:9");
    // A full table gives way oldest first; the newest answers stay.
    for (int i = 0; i <= PROXY_BROWSER_URLS; i++)
        set(("http://a.test/" + std::to_string(i)).c_str(), "DIRECT");
    EXPECT_EQ(choose("http://a.test/0", &server), PROXY_THROUGH);
    EXPECT_EQ(choose(("http://a.test/" + std::to_string(PROXY_BROWSER_URLS)).c_str(), &server),
              PROXY_DIRECT);
    EXPECT_EQ(choose("http://a.test/1", &server), PROXY_DIRECT);
    PROXY_ForgetBrowserAnswers();
    EXPECT_EQ(choose("http://a.test/1", &server), PROXY_THROUGH);
    // A release's engine URL goes the way its release file went; nothing is
    // shared from a URL the browser was not asked about.
    set(engine, "PROXY 127.0.0.1:3128");
    PROXY_ShareBrowserAnswer(engine, other);
    EXPECT_EQ(choose(other, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:3128");
    PROXY_ShareBrowserAnswer("http://c.test/release", "http://c.test/engine");
    EXPECT_EQ(choose("http://c.test/engine", &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:9");
    // The release file's answer gone (the browser gave none at the next
    // ask), the engine's goes too.
    set(engine, nullptr);
    PROXY_ShareBrowserAnswer(engine, other);
    EXPECT_EQ(choose(other, &server), PROXY_THROUGH);
    EXPECT_EQ(server, "127.0.0.1:9");
    set(engine, "PROXY 127.0.0.1:3128");
    for (int i = 0; i <= PROXY_BROWSER_URLS; i++)
        PROXY_ShareBrowserAnswer(engine, ("http://a.test/" + std::to_string(i)).c_str());
    EXPECT_EQ(choose(engine, &server), PROXY_THROUGH) << "the answer shared stays";
    EXPECT_EQ(server, "127.0.0.1:3128");
    PROXY_ForgetBrowserAnswers();
}

TEST(ProxyEnv, ConnectRequestCarriesTheCredentialsOnlyWhenGiven)
{
    ProxyChoice p;
    ASSERT_TRUE(PROXY_Parse("127.0.0.1:3128", &p));
    char out[512];
    ASSERT_GT(PROXY_ConnectRequest(p, "127.0.0.1:8443", out, sizeof out), 0);
    EXPECT_STREQ(out, "CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n"
                      "User-Agent: Vyrmark\r\n\r\n");
    ASSERT_TRUE(PROXY_Parse("me:secret@127.0.0.1:3128", &p));
    int n = PROXY_ConnectRequest(p, "[::1]:443", out, sizeof out);
    EXPECT_STREQ(out, "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
                      "Proxy-Authorization: Basic bWU6c2VjcmV0\r\nUser-Agent: Vyrmark\r\n\r\n");
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    EXPECT_EQ(PROXY_ConnectRequest(p, "[::1]:443", out, static_cast<size_t>(n)), -1);
    EXPECT_STREQ(out, "");
}

} // namespace
