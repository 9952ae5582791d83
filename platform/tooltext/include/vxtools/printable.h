// Names from archives, files and the engine on a terminal: printed escaped,
// one name a line, so that no name can move the terminal.  Shared by the
// scanning commands and vxmtool's archive commands, whose `list` names select
// entries in that form.
#pragma once

#include <string>
#include <string_view>

namespace vxtools {

// A name made safe to print on one line: a backslash doubles, newline, tab
// and carriage return become \n, \t and \r, every other control character
// (C0, DEL, and C1 written in UTF-8) and every byte that is not part of
// valid UTF-8 becomes \xhh.  Valid UTF-8 text otherwise stays as it is.  No
// two names print alike.
std::string printable(std::string_view name);

// `name` with every byte that printable() would write as \xhh written as
// "%HH" instead (upper-case hex): a file name that printable() leaves as it
// is, as long as it holds no backslash.
std::string percent_unprintable(std::string_view name);

}  // namespace vxtools
