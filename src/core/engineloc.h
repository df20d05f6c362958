// The engine lookup: promotes a fresh download to the engine that runs and
// reports that engine, or has the engine download started when there is none.
#ifndef ENGINELOC_H
#define ENGINELOC_H

#include "enginefolder.h"

// The engine lookup, under globalmutex: closes a finished engine download,
// promotes a pending engine file to the current one, and copies the current
// engine's path into out (size bytes; the caller passes it empty). Returns 1
// when a path was copied, else 0 (out is then unwritten): no engine yet (the
// engine download is then started), a download still under way, no home
// folder (logged), a folder or
// engine that Plug_CheckOwnership refuses (logged; nothing is downloaded
// then), or a HOME so long that the two paths coincide (then no lock is
// taken and nothing is looked at). Processes of one user may look up at the
// same moment: the pending engine is promoted by one of them and the others
// report it. May wait for a finished download's worker to end. Any thread
// that does not hold globalmutex.
int Plug_GetDownloadedName(char *out, int size) noexcept;

// Empties both buffers and returns Plug_GetDownloadedName(out, outsize). No
// base directory is ever reported: basedir stays empty and basesize is unused.
int Plug_GetBinaryName(char *out, int outsize, char *basedir, int basesize) noexcept;

#endif
