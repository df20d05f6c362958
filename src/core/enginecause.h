// Why the engine download failed, as the user reads it: one table, in one
// place, from each cause to the session's status text and the log's line.
// The download layer records its causes in the record (DlCause, dlrecord.h);
// the core adds those only it can see (the digest, a web page, another
// process, a folder that runs no program).
#ifndef ENGINECAUSE_H
#define ENGINECAUSE_H

#include "dlrecord.h"

enum EngineCause : int {
    EC_NONE = 0,        // no failure
    EC_NETWORK,         // refused, reset, silent, a name not found: only the network explains it
    EC_NOT_FOUND,       // 404 or 410
    EC_FORBIDDEN,       // 401 or 403
    EC_SERVER_ERROR,    // a 5xx
    EC_CERT_UNTRUSTED,  // the certificate's issuer is not trusted
    EC_CERT_EXPIRED,    // out of its dates
    EC_CERT_NAME,       // for another server
    EC_CERT_STORE,      // the trusted certificates cannot be read
    EC_PROXY_REFUSED,   // the proxy answered with an error
    EC_PROXY_AUTH,      // the proxy asks for a password
    EC_PROXY_DOWN,      // the proxy cannot be reached
    EC_DISK_FULL,       // no room in the home folder
    EC_DISK_UNWRITABLE, // the home folder takes no file
    EC_NO_EXEC,         // the home folder runs no program
    EC_UNTRUSTED,       // the bytes are not the engine the digest names
    EC_UNVERIFIED,      // the release file was refused
    EC_PAGE,            // the bytes are a web page: a sign-in page, most likely
    EC_OTHER_STOPPED,   // another process of the user holds the download and moves nothing
};

// The cause a failed download's record names; EC_NETWORK for DC_NONE.
EngineCause EngineCause_OfRecord(DlCause cause) noexcept;

// The status text a session shows for cause (EC_NONE: ""). Any thread.
const char *EngineCause_Status(EngineCause cause) noexcept;

// Logs the cause's line ("The engine download failed: ..."); nothing for
// EC_NONE. Any thread.
void EngineCause_Log(EngineCause cause) noexcept;

#endif
