// The engine download's test hook: the wait before a web page is fetched again.
#include "engineupdate.h"

void Update_SetPageRetryForTests(int ms) noexcept
{
    update_pageretryms.store(ms >= 0 ? ms : UPDATE_PAGE_RETRY_MS);
}
