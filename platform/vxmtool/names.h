// Names from archives on a terminal and on the command line: printed
// escaped, one entry a line, and taken back in that form.  Plain C++,
// shared by the commands and their tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vxmtool {

// A name from an archive or a file, made safe to print on one line: a
// backslash doubles, newline, tab and carriage return become \n, \t and
// \r, every other control character (C0, DEL, and C1 written in UTF-8) and
// every byte that is not part of valid UTF-8 becomes \xHH.  Valid UTF-8
// text otherwise stays as it is.  No two names print alike.
std::string printable(const std::string& name);

// `name` with every byte that printable() would write as \xHH written as
// "%HH" instead (upper-case hex): a file name that printable() leaves as it
// is, as long as it holds no backslash.
std::string percent_unprintable(const std::string& name);

// The places in `stored` of the entries that `name` selects: those that
// printable() prints as `name`, or else those stored as `name` itself.
std::vector<size_t> entries_named(const std::vector<std::string>& stored, const std::string& name);

}  // namespace vxmtool
