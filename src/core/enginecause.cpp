// The table of the engine download's failures: cause, the record's cause it
// comes from, the status text, the log's line.
#include "enginecause.h"

#include "log.h"

namespace
{

// One row ties a cause to its two texts, and the functions below are linear searches over the
// rows. A failed download's record goes through EngineCause_OfRecord to become an EngineCause,
// which then selects the status text or the log line. The rows are constant, so the searches need
// no lock.
struct CauseRow {
    EngineCause cause;
    DlCause from; // DC_NONE: a cause the core finds itself (or the network)
    // A full sentence, returned to the caller as it stands; log is only the part after the colon,
    // without a newline, because EngineCause_Log adds both.
    const char *status;
    const char *log;
};

// Rows are matched by their fields, not by position, so the order need not follow the enum.
// EC_NONE has no row on purpose. A new cause without a row gets an empty status and no log line,
// and the compiler does not report it.
constexpr CauseRow ROWS[] = {
    {EC_NETWORK, DC_NONE, "Engine download failed. Try later, or fix internet connection.",
     "no answer, a broken connection, or a name not found"},
    {EC_NOT_FOUND, DC_NOT_FOUND, "Engine download failed. The server has no engine at its address.",
     "the server has no file at the engine's address (404 or 410)"},
    {EC_FORBIDDEN, DC_FORBIDDEN, "Engine download failed. The server refused the download.",
     "the server refused the download (401 or 403)"},
    {EC_SERVER_ERROR, DC_SERVER_ERROR,
     "Engine download failed. The server has a fault of its own. Try again later.",
     "the server answered with a fault of its own (5xx)"},
    {EC_CERT_UNTRUSTED, DC_CERT_UNTRUSTED,
     "Engine download failed. The server's certificate is not from an authority this computer "
     "trusts.",
     "the server's certificate has no trusted issuer"},
    {EC_CERT_EXPIRED, DC_CERT_EXPIRED,
     "Engine download failed. The server's certificate is out of date, or this computer's clock "
     "is wrong.",
     "the server's certificate is outside its dates"},
    {EC_CERT_NAME, DC_CERT_NAME,
     "Engine download failed. The server's certificate is for another server.",
     "the server's certificate names another server"},
    {EC_CERT_STORE, DC_CERT_STORE,
     "Engine download failed. This computer's trusted certificates cannot be read.",
     "the trusted certificates cannot be read"},
    {EC_PROXY_REFUSED, DC_PROXY_REFUSED, "Engine download failed. The proxy refused the download.",
     "the proxy refused the download"},
    {EC_PROXY_AUTH, DC_PROXY_AUTH,
     "Engine download failed. The proxy asks for a user name and password.",
     "the proxy asks for a user name and password (407)"},
    {EC_PROXY_DOWN, DC_PROXY_DOWN, "Engine download failed. The proxy cannot be reached.",
     "no connection to the proxy"},
    {EC_DISK_FULL, DC_DISK_FULL,
     "Engine download failed. There is no room for the engine in your home folder.",
     "no room for the engine in the home folder"},
    {EC_DISK_UNWRITABLE, DC_DISK_UNWRITABLE,
     "Engine download failed. Your home folder cannot be "
     "written.",
     "the home folder cannot be written"},
    {EC_NO_EXEC, DC_NONE,
     "Engine download failed. Your home folder does not allow programs to run.",
     "the home folder is mounted so that no program in it runs"},
    {EC_UNTRUSTED, DC_NONE,
     "Engine download failed. The server's engine is not the one this plug-in trusts.",
     "the server's engine is not the one the digest names"},
    {EC_UNVERIFIED, DC_NONE, "Engine download failed. The engine's release could not be verified.",
     "the release file was refused"},
    {EC_PAGE, DC_NONE,
     "Engine download failed. The network answered with a web page instead of the engine (a "
     "sign-in page?). Sign in, then try again.",
     "a web page came instead of the engine"},
    {EC_OTHER_STOPPED, DC_NONE,
     "Engine download failed. Another program of yours stopped downloading the engine.",
     "the other process that holds the download moved nothing"},
};

// Null for EC_NONE and for a value outside the table, so callers test the result before using it.
const CauseRow *Row(EngineCause cause)
{
    for (const CauseRow &row : ROWS)
        if (row.cause == cause) return &row;
    return nullptr;
}

} // namespace

EngineCause EngineCause_OfRecord(DlCause cause) noexcept
{
    // Several rows carry DC_NONE, so it must not match by row; the second test keeps the answer
    // independent of their order. For example, DC_PROXY_AUTH matches one row and gives
    // EC_PROXY_AUTH, while DC_NONE passes every row and falls through to EC_NETWORK.
    for (const CauseRow &row : ROWS)
        if (row.from == cause && cause != DC_NONE) return row.cause;
    // A DlCause that no row names also ends here, so a new one reads as a network failure until it
    // gets a row.
    return EC_NETWORK;
}

const char *EngineCause_Status(EngineCause cause) noexcept
{
    const CauseRow *row = Row(cause);
    // Never null. The text is a string literal, valid for the whole run, and must not be freed.
    return row ? row->status : "";
}

void EngineCause_Log(EngineCause cause) noexcept
{
    if (const CauseRow *row = Row(cause)) Con_Printf("The engine download failed: %s\n", row->log);
}
