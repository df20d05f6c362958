// Host address resolution over getaddrinfo.
#include "netaddr.h"


#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

std::atomic<NetNameTable> net_names{nullptr};

namespace {

// Copies at most NET_MAX_HOST characters of [begin, begin + len) into host.
void TakeHost(char (&host)[NET_MAX_HOST + 1], const char *begin, size_t len)
{
    if (len > NET_MAX_HOST)
        len = NET_MAX_HOST;
    std::memcpy(host, begin, len);
    host[len] = 0;
}

// Looks host (and service, or null) up; null on failure. The platform's
// lookup gives every address at once, as which 0 (any other is null); the
// test's name table may give a name several literals, comma-separated, and
// which picks one.
addrinfo *Lookup(const char *host, const char *service, int which = 0)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    char literal[NET_MAX_HOST + 1];
    if (NetNameTable names = net_names.load()) {
        const char *list = names(host);
        for (int i = 0; i < which && list; i++)
            if ((list = std::strchr(list, ',')))
                list++;
        if (list) {
            TakeHost(literal, list, std::strcspn(list, ","));
            host = literal;
        } else if (which) {
            return nullptr;
        }
        hints.ai_flags = AI_NUMERICHOST; // a name the table lacks does not exist
    } else if (which) {
        return nullptr;
    }
    addrinfo *result = nullptr;
    if (getaddrinfo(host, service, &hints, &result) != 0)
        return nullptr;
    return result;
}

// Every address of host for service, the first max of them, into out: the
// platform's lookup gives them all at once, the test's table one literal a
// lookup (which); with every false, only the first lookup's (one address
// looked up takes the table's first literal).
int Collect(const char *host, const char *service, sockaddr_storage *out, int max, bool every)
{
    int n = 0;
    for (int which = 0; n < max && (every || which == 0); which++) {
        addrinfo *result = Lookup(host, service, which);
        if (!result)
            break;
        for (addrinfo *a = result; a && n < max; a = a->ai_next) {
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof *out)
                continue;
            std::memset(&out[n], 0, sizeof out[n]);
            std::memcpy(&out[n], a->ai_addr, a->ai_addrlen);
            n++;
        }
        freeaddrinfo(result);
    }
    return n;
}

// The addresses of text (a host with an optional port, as
// NET_StringToSockaddr2 reads it) into out, as Collect gives them.
int Resolve(const char *text, sockaddr_storage *out, int max, bool every)
{
    char host[NET_MAX_HOST + 1];
    if (text[0] == '[') {
        const char *close = std::strchr(text, ']');
        if (!close)
            return 0;
        TakeHost(host, text + 1, static_cast<size_t>(close - text - 1));
        return Collect(host, close[1] == ':' ? close + 2 : nullptr, out, max, every);
    }
    if (const char *colon = std::strrchr(text, ':')) {
        TakeHost(host, text, static_cast<size_t>(colon - text));
        if (int n = Collect(host, colon + 1, out, max, every))
            return n;
    }
    TakeHost(host, text, std::strlen(text));
    return Collect(host, nullptr, out, max, every);
}

// Gives addr defaultport when it has none; its length.
int SetDefaultPort(sockaddr_storage *addr, int defaultport)
{
    auto port = htons(static_cast<uint16_t>(defaultport));
    if (addr->ss_family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(addr);
        if (in->sin_port == 0)
            in->sin_port = port;
        return sizeof(sockaddr_in);
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
    if (in6->sin6_port == 0)
        in6->sin6_port = port;
    return sizeof(sockaddr_in6);
}

} // namespace

int NET_StringToSockaddr2(const char *text, int defaultport, sockaddr_storage *addr,
                          int *family, int *addrlen, int) noexcept
{
    if (!text || !*text)
        return 0;
    std::memset(addr, 0, sizeof *addr);

    sockaddr_storage found[NET_MAX_ADDRESSES];
    int n = Resolve(text, found, NET_MAX_ADDRESSES, false);
    int pick = -1;
    for (int i = 0; i < n; i++) {
        if (found[i].ss_family == AF_INET) {
            pick = i;
            break;
        }
        if (pick < 0)
            pick = i;
    }
    if (pick < 0)
        return 0;
    *addr = found[pick];
    int length = SetDefaultPort(addr, defaultport);
    if (family)
        *family = addr->ss_family;
    if (addrlen)
        *addrlen = length;
    return 1;
}

int NET_StringToSockaddrList(const char *text, int defaultport, sockaddr_storage *out,
                             int max) noexcept
{
    if (!text || !*text)
        return 0;
    int n = Resolve(text, out, max, true);
    for (int i = 0; i < n; i++)
        SetDefaultPort(&out[i], defaultport);
    return n;
}

int NET_LookupAll(const char *host, sockaddr_storage *out, int max) noexcept
{
    if (!host || !*host)
        return 0;
    return Collect(host, nullptr, out, max, true);
}

void NET_AddressText(const sockaddr *addr, char *text, size_t size) noexcept
{
    char literal[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, literal, sizeof literal);
        port = ntohs(in->sin_port);
    } else if (addr->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, literal, sizeof literal);
        port = ntohs(in6->sin6_port);
    }
    std::snprintf(text, size, addr->sa_family == AF_INET6 ? "[%s]:%d" : "%s:%d", literal, port);
}
