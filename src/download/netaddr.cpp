// Host address resolution over getaddrinfo.
#include "netaddr.h"


#include <arpa/inet.h>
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

} // namespace

int NET_StringToSockaddr2(const char *text, int defaultport, sockaddr_storage *addr,
                          int *family, int *addrlen, int) noexcept
{
    if (!text || !*text)
        return 0;
    std::memset(addr, 0, sizeof *addr);

    char host[NET_MAX_HOST + 1];
    addrinfo *result = nullptr;
    if (text[0] == '[') {
        const char *close = std::strchr(text, ']');
        if (!close)
            return 0;
        TakeHost(host, text + 1, static_cast<size_t>(close - text - 1));
        result = Lookup(host, close[1] == ':' ? close + 2 : nullptr);
    } else if (const char *colon = std::strrchr(text, ':')) {
        TakeHost(host, text, static_cast<size_t>(colon - text));
        result = Lookup(host, colon + 1);
        if (!result) {
            TakeHost(host, text, std::strlen(text));
            result = Lookup(host, nullptr);
        }
    } else {
        TakeHost(host, text, std::strlen(text));
        result = Lookup(host, nullptr);
    }
    if (!result)
        return 0;

    int found = AF_UNSPEC;
    for (addrinfo *a = result; a; a = a->ai_next) {
        size_t len = a->ai_addrlen <= sizeof *addr ? a->ai_addrlen : sizeof *addr;
        if (a->ai_family == AF_INET) {
            std::memcpy(addr, a->ai_addr, len);
            found = AF_INET;
            break;
        }
        if (a->ai_family == AF_INET6 && found != AF_INET6) {
            std::memcpy(addr, a->ai_addr, len);
            found = AF_INET6;
        }
    }
    freeaddrinfo(result);
    if (found == AF_UNSPEC)
        return 0;

    if (family)
        *family = found;
    int length;
    if (found == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(addr);
        if (in->sin_port == 0)
            in->sin_port = htons(static_cast<uint16_t>(defaultport));
        length = sizeof(sockaddr_in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(addr);
        if (in6->sin6_port == 0)
            in6->sin6_port = htons(static_cast<uint16_t>(defaultport));
        length = sizeof(sockaddr_in6);
    }
    if (addrlen)
        *addrlen = length;
    return 1;
}

int NET_LookupAll(const char *host, sockaddr_storage *out, int max) noexcept
{
    if (!host || !*host)
        return 0;
    int n = 0;
    for (int which = 0; n < max; which++) {
        addrinfo *result = Lookup(host, nullptr, which);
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
