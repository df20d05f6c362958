// The session's test hook: the interval of a waiting session's progress text.
#include "sys_plugvyr.h"

void Plug_SetProgressIntervalForTests(int ms) noexcept
{
    plug_progressms.store(ms > 0 ? ms : PLUG_PROGRESS_MS);
}
