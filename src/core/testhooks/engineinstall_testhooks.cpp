// The install's test hook: the named temporary file of a file system without
// O_TMPFILE, on any file system.
#include "engineinstall.h"

void Update_RefuseTmpfileForTests(bool refused) noexcept
{
    update_tmpfileallowed.store(!refused);
}
