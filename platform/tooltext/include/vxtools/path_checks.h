#pragma once
// What the scanning commands check before they start the engine or its
// server: the directories that would otherwise fail with no more than
// "Unknown error" or "Create manager error".  Each returns the cause, or ""
// when the directory will do; the caller's line names the directory
// ("cannot load the bases in DIR: No such file or directory").
#include <string>

#include "avengine/enums.h"

namespace vxtools {

// The words of a failed bases load, for the line that names the directory.
char const* BasesLoadText(AvEngine::LoadBasesFailedReason::Type r);

// The files of a bases directory as the engine reads them: a directory that
// holds the list file (a regular file it can read, of at most 16 MiB), and
// at least one base file named in it that can be opened, as the engine
// loads those it can open and skips the others.  When none can, the cause
// names them with theirs, the first few and how many more ("the base files
// that qbr_x.set names cannot be read: daily.avc: No such file or
// directory; main.avc: No such file or directory").
std::string BasesFilesCause(std::string const& dir);
// A bases directory for a scan: BasesFilesCause, and no script of the
// engine that the engine refuses ("engine.script: line 3: unknown directive
// 'x'").
std::string BasesCause(std::string const& dir);
// A directory that must exist.
std::string DirectoryCause(std::string const& dir);
// A directory in which the process can make files (an unnamed file is made
// and dropped again; where the file system cannot make one, the permissions
// decide).
std::string WritableCause(std::string const& dir);

}  // namespace vxtools
