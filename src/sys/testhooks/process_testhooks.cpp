// The spawn's test hook: one set-up call of every spawn made to fail.
#include "sys_process.h"

void Sys_FailSpawnSetupForTests(int call, int err) noexcept
{
    // The error first: a spawn that sees the call sees its error too.
    sys_spawnfailerr.store(err);
    sys_spawnfailcall.store(call > 0 && err != 0 ? call : 0);
}
