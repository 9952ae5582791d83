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

// A bases directory: a directory that holds the list file, and no script of
// the engine that the engine refuses ("engine.script: line 3: unknown
// directive 'x'").
std::string BasesCause(std::string const& dir);
// A directory that must exist.
std::string DirectoryCause(std::string const& dir);
// A directory in which the process can make files (an unnamed file is made
// and dropped again; where the file system cannot make one, the permissions
// decide).
std::string WritableCause(std::string const& dir);

}  // namespace vxtools
