// The address test hooks: names of the test's own for lookups, and addresses
// counted as this machine's as if an interface had them.
#include "netaddr.h"
#include "netclass.h"

void NET_SetNamesForTests(NetNameTable names) noexcept
{
    net_names.store(names);
}

void NET_SetOwnAddressesForTests(NetOwnTable own) noexcept
{
    net_ownaddresses.store(own);
}
