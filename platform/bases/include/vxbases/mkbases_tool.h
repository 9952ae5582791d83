// mkbases DESCRIPTION DIR as both of its entry points run it: the program
// mkbases and vxmtool mkbases.
#pragma once

#include <string>

namespace vxbases {

// Reads the description file, parses it and writes the bases directory
// (WriteBases: every file beside its final name first, then all renamed into
// place).  On a failure one line "TOOL: ..." on standard error names the
// file and the cause ("TOOL: PATH: Is a directory", "TOOL: PATH: line 3: bad
// date", "TOOL: cannot write DIR/daily.avc: File too large"), none of the new
// files is left, the bases that were in DIR stay as they were, and the
// result is 1; 0 when the bases were written.  It installs the signal
// cleanup, so that SIGINT, SIGTERM and SIGHUP leave the same.  No exception
// leaves it.
int RunMkbases(const char* tool, const std::string& description, const std::string& dir);

}  // namespace vxbases
