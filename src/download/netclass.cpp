// The address classifier: a table of prefixes per family.
#include "netclass.h"

#include "sys_number.h"
#include "text.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

std::atomic<NetOwnTable> net_ownaddresses{nullptr};

namespace {

struct Prefix {
    uint8_t bytes[16]; // the prefix's leading bytes; the rest are zero
    int bits;          // how many leading bits must match
    NetAddrClass cls;
};

constexpr Prefix V4_PREFIXES[] = {
    {{127}, 8, NA_LOOPBACK},
    {{0}, 8, NA_LOOPBACK}, // "this network": connecting there reaches the machine itself
    {{10}, 8, NA_PRIVATE},
    {{172, 16}, 12, NA_PRIVATE},
    {{192, 168}, 16, NA_PRIVATE},
    {{100, 64}, 10, NA_PRIVATE}, // carrier-grade NAT: the provider's network, and a VPN's
    {{169, 254}, 16, NA_LINKLOCAL},
};

constexpr Prefix V6_PREFIXES[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, NA_LOOPBACK},
    {{}, 128, NA_LOOPBACK}, // "::", as 0.0.0.0
    {{0xfc}, 7, NA_PRIVATE},
    {{0xfe, 0x80}, 10, NA_LINKLOCAL},
};

// IPv4-mapped addresses: ::ffff:0:0/96.
constexpr uint8_t V4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Compares the whole bytes first, then the bits left over under a mask: a 12-bit prefix is one
// whole byte and 4 bits.
bool Matches(const uint8_t *addr, const Prefix &p)
{
    int whole = p.bits / 8, rest = p.bits % 8;
    if (std::memcmp(addr, p.bytes, static_cast<size_t>(whole)) != 0)
        return false;
    // Needed for 128-bit prefixes too: addr[16] would lie past the address.
    if (!rest)
        return true;
    // With rest 4 the mask is 0xf0, so 172.31 matches 172.16/12 (31 & 0xf0 is 16) and 172.32 does
    // not.
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (addr[whole] & mask) == (p.bytes[whole] & mask);
}

template <size_t N> NetAddrClass Lookup(const uint8_t *addr, const Prefix (&table)[N])
{
    for (const Prefix &p : table)
        if (Matches(addr, p))
            return p.cls;
    return NA_PUBLIC;
}

// Longest host text read; a longer one is no address and no name of ours.
constexpr size_t NET_MAX_HOST_TEXT = 255;

// One part of a numeric IPv4 host as browsers take it: "0x" or "0X" and hex
// digits (none is 0), a leading "0" and octal digits, else decimal digits.
// False for anything else; values are capped above 2^32.
bool ReadV4Part(std::string_view part, uint64_t *value)
{
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    } else if (part.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char ch : part) {
        int d = base == 16 ? Sys_HexDigit(static_cast<unsigned char>(ch))
                           : ch >= '0' && ch <= '9' ? ch - '0' : -1;
        if (d < 0 || unsigned(d) >= base)
            return false;
        v = v * base + unsigned(d);
        if (v > 0xffffffffull)
            v = 0x100000000ull; // too large whatever follows
    }
    *value = v;
    return true;
}

// The numeric IPv4 forms: one to four parts, the last filling the bytes the
// others leave ("127.1" is 127.0.0.1, "2130706433" the same).
bool ReadV4(std::string_view text, uint8_t out[4])
{
    uint64_t parts[4];
    int n = 0;
    while (true) {
        size_t dot = text.find('.');
        if (n == 4 || !ReadV4Part(text.substr(0, dot), &parts[n]))
            return false;
        n++;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    for (int i = 0; i < n - 1; i++)
        if (parts[i] > 255)
            return false;
    if (parts[n - 1] >= (1ull << (8 * (5 - n))))
        return false;
    uint32_t v = static_cast<uint32_t>(parts[n - 1]);
    for (int i = 0; i < n - 1; i++)
        v |= static_cast<uint32_t>(parts[i]) << (8 * (3 - i));
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
    return true;
}

// The 4 or 16 bytes of an AF_INET or AF_INET6 address, an IPv4-mapped one as
// its IPv4 bytes; 0 for other families.
size_t AddressBytes(const sockaddr *addr, uint8_t out[16])
{
    if (addr->sa_family == AF_INET) {
        std::memcpy(out, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, 4);
        return 4;
    }
    if (addr->sa_family != AF_INET6)
        return 0;
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, 16);
    if (std::memcmp(out, V4_MAPPED, sizeof V4_MAPPED))
        return 16;
    std::memmove(out, out + 12, 4);
    return 4;
}

} // namespace

NetAddrClass NET_ClassifyAddress(const sockaddr *addr) noexcept
{
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        uint8_t b[4];
        std::memcpy(b, &in->sin_addr, sizeof b);
        return Lookup(b, V4_PREFIXES);
    }
    if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        uint8_t b[16];
        std::memcpy(b, &in6->sin6_addr, sizeof b);
        if (!std::memcmp(b, V4_MAPPED, sizeof V4_MAPPED))
            return Lookup(b + 12, V4_PREFIXES);
        return Lookup(b, V6_PREFIXES);
    }
    return NA_PUBLIC;
}

bool NET_IsAddressLiteral(const char *host) noexcept
{
    // Sized for the larger family; the parsed bytes are dropped and only the success counts.
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

NetHostKind NET_ReadHostText(std::string_view host, sockaddr_storage *addr) noexcept
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    char text[NET_MAX_HOST_TEXT + 1];
    size_t len = 0;
    for (size_t i = 0; i < host.size(); i++) {
        if (len == NET_MAX_HOST_TEXT)
            return NH_NAME;
        char ch = host[i];
        int hi = ch == '%' && i + 2 < host.size() ? Sys_HexDigit(static_cast<unsigned char>(host[i + 1])) : -1;
        int lo = hi >= 0 ? Sys_HexDigit(static_cast<unsigned char>(host[i + 2])) : -1;
        if (lo >= 0) {
            ch = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        text[len++] = ch;
    }
    text[len] = 0;
    std::string_view h(text, len);
    if (!h.empty() && h.back() == '.')
        h.remove_suffix(1);
    constexpr std::string_view LOCAL = "localhost";
    if (Q_EqualNoCase(h, LOCAL) ||
        (h.size() > LOCAL.size() && h[h.size() - LOCAL.size() - 1] == '.' &&
         Q_EqualNoCase(h.substr(h.size() - LOCAL.size()), LOCAL)))
        return NH_LOCALNAME;

    std::memset(addr, 0, sizeof *addr);
    uint8_t v4[4];
    if (ReadV4(h, v4)) {
        auto *in = reinterpret_cast<sockaddr_in *>(addr);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, v4, 4);
        return NH_ADDRESS;
    }
    if (h.find(':') != std::string_view::npos) {
        size_t zone = h.find('%');
        text[zone == std::string_view::npos ? h.size() : zone] = 0;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
        if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            return NH_ADDRESS;
        }
    }
    return NH_NAME;
}

bool NET_IsOwnAddress(const sockaddr *addr) noexcept
{
    uint8_t want[16];
    size_t len = AddressBytes(addr, want);
    if (!len)
        return false;
    if (NetOwnTable own = net_ownaddresses.load(); own && own(addr))
        return true;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
        uint8_t have[16];
        found = i->ifa_addr && AddressBytes(i->ifa_addr, have) == len && !std::memcmp(have, want, len);
    }
    freeifaddrs(list);
    return found;
}

bool NET_IsInside(const sockaddr *addr) noexcept
{
    return NET_IsInternal(NET_ClassifyAddress(addr)) || NET_IsOwnAddress(addr);
}
