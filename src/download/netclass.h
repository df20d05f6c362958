// Which kind of network an address belongs to, so a download that began on
// the open internet cannot be redirected into the user's own machine or
// network. Pure: looks at the address's bytes (or text) only, any thread.
#ifndef NETCLASS_H
#define NETCLASS_H

#include <sys/socket.h>

enum NetAddrClass : int {
    NA_PUBLIC = 0,  // anything not below
    NA_LOOPBACK,    // 127.0.0.0/8, ::1; also 0.0.0.0/8 and ::, which reach this machine
    NA_PRIVATE,     // 10/8, 172.16/12, 192.168/16, fc00::/7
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

#endif
