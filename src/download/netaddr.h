// Host address resolution: the host text of a URL to one socket address.
#ifndef NETADDR_H
#define NETADDR_H

#include <atomic>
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

// Most addresses NET_LookupAll hands back for one name.
constexpr int NET_MAX_ADDRESSES = 16;

// Every address host (a name or a literal, without port or brackets) has,
// the first max of them, into out with port 0; returns how many, 0 when the
// lookup fails. Blocks in the platform's name lookup, any thread.
int NET_LookupAll(const char *host, sockaddr_storage *out, int max) noexcept;

// The name lookups in force: null for the platform's; else a function that
// gives the address literals a name stands for, comma-separated (null for a
// name that does not exist), and no other name is looked up; a lookup of one
// address takes the first. Set only by the test hook below.
using NetNameTable = const char *(*)(const char *name);
extern std::atomic<NetNameTable> net_names;

// Test hook (src/download/testhooks/, linked only into the test builds):
// every lookup goes through names (literals stay themselves), so a test
// gives names to loopback addresses without /etc/hosts or a real lookup;
// null restores the platform's.
void NET_SetNamesForTests(NetNameTable names) noexcept;

#endif
