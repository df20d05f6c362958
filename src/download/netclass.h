// Which kind of network an address belongs to, so a download that began on
// the open internet cannot be redirected into the user's own machine or
// network. Pure: looks at the address's bytes (or text) only, any thread;
// NET_IsOwnAddress and NET_IsInside also ask the system for this machine's
// interface addresses.
#ifndef NETCLASS_H
#define NETCLASS_H

#include <atomic>
#include <string_view>
#include <sys/socket.h>

enum NetAddrClass : int {
    NA_PUBLIC = 0,  // anything not below
    NA_LOOPBACK,    // 127.0.0.0/8, ::1; also 0.0.0.0/8 and ::, which reach this machine
    NA_PRIVATE,     // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier-grade NAT), fc00::/7
    NA_LINKLOCAL,   // 169.254/16, fe80::/10
};

// The class of an AF_INET or AF_INET6 socket address; an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is classed as its IPv4 address. Other families
// are NA_PUBLIC.
NetAddrClass NET_ClassifyAddress(const sockaddr *addr) noexcept;

// True when host is an IPv4 or IPv6 address written out (IPv6 without
// brackets), not a name; looks nothing up.
bool NET_IsAddressLiteral(const char *host) noexcept;

// True for every class but NA_PUBLIC.
constexpr bool NET_IsInternal(NetAddrClass c)
{
    return c != NA_PUBLIC;
}

// What a URL's host text names, read as browsers read it.
enum NetHostKind : int {
    NH_NAME = 0,  // a name to look up
    NH_ADDRESS,   // an address in any written form
    NH_LOCALNAME, // "localhost" or a name below it: this machine by definition
};

// Reads host (the URL's host without userinfo and port; IPv6 with or without
// brackets, a zone after "%" ignored) once percent-decoded, a trailing dot
// ignored: an IPv4 address in any form browsers and inet_aton take
// ("2130706433", "127.1", "0x7f000001", "0177.0.0.1"), an IPv6 address, the
// name localhost (any letter case) or a name under it, or another name.
// For NH_ADDRESS the address goes into addr (port 0). Looks nothing up.
NetHostKind NET_ReadHostText(std::string_view host, sockaddr_storage *addr) noexcept;

// True when addr (AF_INET or AF_INET6; IPv4-mapped read as IPv4) is an
// address of one of this machine's interfaces (getifaddrs): a public address
// of this machine reaches its own services as loopback does.
bool NET_IsOwnAddress(const sockaddr *addr) noexcept;

// True when addr is internal by its class or one of this machine's own.
bool NET_IsInside(const sockaddr *addr) noexcept;

// Addresses counted as this machine's besides its interfaces': null in the
// library; set only by the test hook below.
using NetOwnTable = bool (*)(const sockaddr *addr);
extern std::atomic<NetOwnTable> net_ownaddresses;

// Test hook (src/download/testhooks/): own also says which addresses are
// this machine's, so a test has one that is public by its class without an
// interface of its own; null restores the interfaces alone.
void NET_SetOwnAddressesForTests(NetOwnTable own) noexcept;

#endif
