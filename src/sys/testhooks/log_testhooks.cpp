// The log's test hook. Only the static library the tests link and the test
// copy of the plug-in contain it: the shipped library logs to CON_LOGFILE and
// reads nothing from the environment for it.
#include "log.h"

#include <cstdlib>
#include <cstring>

namespace {

// The file named by VYR_TEST_LOGFILE when the hooks were loaded, copied
// (a later setenv may free the environment's text), else CON_LOGFILE. A
// library loaded with dlopen cannot reach the setter of the program that
// loads it; the environment reaches both, and the programs a test starts.
const char *StartFile()
{
    const char *own = std::getenv("VYR_TEST_LOGFILE");
    const char *copy = own && *own ? strdup(own) : nullptr;
    return copy ? copy : CON_LOGFILE;
}

// Applied as the hooks are loaded; con_logfile itself is constant-initialised
// before any of this runs.
const char *const startfile = [] {
    const char *file = StartFile();
    con_logfile.store(file);
    return file;
}();

} // namespace

void Con_SetLogFileForTests(const char *path) noexcept
{
    con_logfile.store(path ? path : startfile);
}
