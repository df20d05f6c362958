// Host address resolution: the host text of a URL to one socket address, or
// to every address it has.
#ifndef NETADDR_H
#define NETADDR_H

#include <atomic>
#include <cstddef>
#include <sys/socket.h>

// Longest host part looked up, in characters; longer ones are cut.
constexpr int NET_MAX_HOST = 255;

// Resolves text (a name or a literal IPv4/IPv6 address, optionally followed
// by ":" and a port; an IPv6 address may stand in "[...]" before ":port")
// into addr, with the port in network byte order, defaultport when the text
// gives none or 0. The first IPv4 address of the lookup wins over IPv6
// addresses; among IPv6 ones the first wins.
// Returns 1 and stores the family (AF_INET/AF_INET6) and the address length
// (16/28) into the non-null out pointers; returns 0 on any failure without
// writing them; addr is then untouched for an empty text and zero-filled
// otherwise. count is ignored. Blocks in the platform's name lookup; keeps no
// state, any thread.
int NET_StringToSockaddr2(const char *text, int defaultport, sockaddr_storage *addr,
                          int *family, int *addrlen, int count) noexcept;

// Most addresses NET_LookupAll and NET_StringToSockaddrList hand back for
// one name.
constexpr int NET_MAX_ADDRESSES = 16;

// Resolves text as NET_StringToSockaddr2 does, into every address the lookup
// gives, IPv4 and IPv6 alike in the lookup's order, the first max of them,
// each with the port (defaultport when the text gives none or 0). Returns
// how many went into out; 0 on any failure. Blocks in the platform's name
// lookup, any thread.
int NET_StringToSockaddrList(const char *text, int defaultport, sockaddr_storage *out,
                             int max) noexcept;

// Longest text NET_AddressText writes, its NUL included: an IPv6 address in
// brackets and a port.
constexpr size_t NET_ADDRESS_TEXT = 56;

// addr (AF_INET or AF_INET6) as "a.b.c.d:port" or "[v6]:port", for a log
// line, into text (cut to size).
void NET_AddressText(const sockaddr *addr, char *text, size_t size) noexcept;

// Every address host (a name or a literal, without port or brackets) has,
// the first max of them, into out with port 0; returns how many, 0 when the
// lookup fails. Blocks in the platform's name lookup, any thread.
int NET_LookupAll(const char *host, sockaddr_storage *out, int max) noexcept;

// The name lookups in force: null for the platform's; else a function that
// gives the address literals a name stands for, comma-separated (null for a
// name that does not exist), and no other name is looked up; a lookup of one
// address takes the first, a lookup of every address takes them all in order. Set only by the test hook below.
using NetNameTable = const char *(*)(const char *name);
extern std::atomic<NetNameTable> net_names;

// Test hook (src/download/testhooks/, linked only into the test builds):
// every lookup goes through names (literals stay themselves), so a test
// gives names to loopback addresses without /etc/hosts or a real lookup;
// null restores the platform's.
void NET_SetNamesForTests(NetNameTable names) noexcept;

#endif
