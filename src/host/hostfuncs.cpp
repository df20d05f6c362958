// The host function table of version 1 and the exported call that hands it out.
#include "hostfuncs.h"

#include "plugcontext.h"
#include "plugprops.h"
#include "sys_plugvyr.h"

constexpr PlugHostFuncs exportedplugfuncs_1 = {
    Plug_CreateContext, Plug_DestroyContext, Plug_LockPlugin, Plug_StartContext,
    Plug_StopContext,   Plug_ChangeWindow,   Plug_FindProp,   Plug_SetString,
    Plug_GetString,     Plug_GotString,      Plug_SetInteger, Plug_GetInteger,
    Plug_SetFloat,      Plug_GetFloat,       Plug_SetWString,
};

// Creates globalmutex whatever the version, so a host that asks for a table
// it does not get still finds the library ready for its next call.
const PlugHostFuncs *Plug_GetFuncs(int version) noexcept
{
    Plug_CreateGlobalLock();
    return version == 1 ? &exportedplugfuncs_1 : nullptr;
}
