// The HTTP client's test hooks: stall limits, a retry wait and a rate window
// short enough for a test, and downloads on loopback taken as begun on the
// internet.
#include "httpclient.h"

void HTTP_SetStallLimitsForTests(int connectms, int silencems) noexcept
{
    http_connectlimit.store(connectms > 0 ? connectms : HTTP_CONNECT_TIMEOUT_MS);
    http_silencelimit.store(silencems > 0 ? silencems : HTTP_SILENCE_TIMEOUT_MS);
}

void HTTP_SetRetryWaitForTests(int firstms) noexcept
{
    http_retrywait.store(firstms > 0 ? firstms : HTTP_RETRY_WAIT_MS);
}

void HTTP_SetRateLimitsForTests(int windowms, int minrate) noexcept
{
    http_ratewindow.store(windowms > 0 ? windowms : HTTP_RATE_WINDOW_MS);
    http_minrate.store(minrate > 0 ? minrate : HTTP_MIN_RATE);
}

void HTTP_SetOriginPublicForTests(bool pub) noexcept
{
    http_originpublic.store(pub);
}
