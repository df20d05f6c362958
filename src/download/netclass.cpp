// The address classifier: a table of prefixes per family.
#include "netclass.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

namespace {

struct Prefix {
    uint8_t bytes[16]; // the prefix's leading bytes; the rest are zero
    int bits;          // how many leading bits must match
    NetAddrClass cls;
};

// Bytes stand in network order, as in the socket address, so they compare directly. The rows do
// not overlap, so their order does not matter.
constexpr Prefix V4_PREFIXES[] = {
    {{127}, 8, NA_LOOPBACK},
    {{0}, 8, NA_LOOPBACK}, // "this network": connecting there reaches the machine itself
    {{10}, 8, NA_PRIVATE},
    {{172, 16}, 12, NA_PRIVATE},
    {{192, 168}, 16, NA_PRIVATE},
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
