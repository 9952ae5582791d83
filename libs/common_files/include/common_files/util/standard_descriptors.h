#pragma once
// The standard descriptors of a tool, held from its start.  A descriptor 0,
// 1 or 2 that the tool was started without is the lowest free one, which
// the first open would take: an archive, a socket, a copy of standard
// input or a log would become standard input, output or error, read as the
// input or written over with the report.  A tool calls this first in its
// main, before it opens anything.

namespace CommonFiles {
namespace Util {

// Opens /dev/null as each of the descriptors 0, 1 and 2 that is closed,
// the other way round: 0 for writing only, 1 and 2 for reading only, so
// that a read of standard input or a write of standard output still fails
// as on a closed descriptor (EBADF), while nothing else can take them.
// False when /dev/null cannot be opened, said on standard error as
// "TOOL: /dev/null: CAUSE": the tool then ends with its failure status.
bool HoldClosedStandardDescriptors(char const* tool);

}  // namespace Util
}  // namespace CommonFiles
