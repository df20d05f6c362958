// The library's own view of the host function table, for the public header's
// layout test (host_abi_test.cpp). The context record's leading fields are
// checked against the public PlugContextHead where the record is declared
// (plugcontext.h), at compile time.
#include "host_support.h"
#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

#include <cstddef>

namespace vyrtest {

AbiFacts InternalAbiFacts()
{
    AbiFacts f;
    const void *slots[] = {
        reinterpret_cast<const void *>(&Plug_CreateContext),
        reinterpret_cast<const void *>(&Plug_DestroyContext),
        reinterpret_cast<const void *>(&Plug_LockPlugin),
        reinterpret_cast<const void *>(&Plug_StartContext),
        reinterpret_cast<const void *>(&Plug_StopContext),
        reinterpret_cast<const void *>(&Plug_ChangeWindow),
        reinterpret_cast<const void *>(&Plug_FindProp),
        reinterpret_cast<const void *>(&Plug_SetString),
        reinterpret_cast<const void *>(&Plug_GetString),
        reinterpret_cast<const void *>(&Plug_GotString),
        reinterpret_cast<const void *>(&Plug_SetInteger),
        reinterpret_cast<const void *>(&Plug_GetInteger),
        reinterpret_cast<const void *>(&Plug_SetFloat),
        reinterpret_cast<const void *>(&Plug_GetFloat),
        reinterpret_cast<const void *>(&Plug_SetWString),
    };
    f.slots.assign(std::begin(slots), std::end(slots));
    f.tablesize = sizeof(PlugHostFuncs);
    f.table = Plug_GetFuncs(1);
    f.hookssize = sizeof(PlugHostHooks);
    f.hookstatusoffset = offsetof(PlugHostHooks, statuschanged);
    return f;
}

} // namespace vyrtest
