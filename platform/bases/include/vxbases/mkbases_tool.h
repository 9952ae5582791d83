// mkbases DESCRIPTION DIR as both of its entry points run it: the program
// mkbases and vxmtool mkbases.
#pragma once

#include <string>

namespace vxbases {

// Reads the description file, parses it and writes the bases directory.
// On a failure one line "TOOL: ..." on standard error names the file and
// the cause ("TOOL: PATH: Is a directory", "TOOL: PATH: line 3: bad date",
// "TOOL: cannot write DIR/daily.avc: File too large"), no file of the bases
// is left, and the result is 1; 0 when the bases were written.  No
// exception leaves it.
int RunMkbases(const char* tool, const std::string& description, const std::string& dir);

}  // namespace vxbases
