// The release check's test hook: how old the last check may be.
#include "engineupdate.h"

void Update_SetReleaseCheckIntervalForTests(int seconds) noexcept
{
    update_checkseconds.store(seconds > 0 ? seconds : UPDATE_CHECK_SECONDS);
}
