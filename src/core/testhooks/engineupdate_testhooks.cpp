// The engine download's test hooks: how old the last release check may be,
// and the wait before a web page is fetched again.
#include "engineupdate.h"

void Update_SetReleaseCheckIntervalForTests(int seconds) noexcept
{
    update_checkseconds.store(seconds > 0 ? seconds : UPDATE_CHECK_SECONDS);
}

void Update_SetPageRetryForTests(int ms) noexcept
{
    update_pageretryms.store(ms >= 0 ? ms : UPDATE_PAGE_RETRY_MS);
}
