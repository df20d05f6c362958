// Host address resolution: the host text of a URL to one socket address.
#ifndef NETADDR_H
#define NETADDR_H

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

#endif
