// Files that must be plain files, opened and read without ever waiting: the
// bases list, the base files, the bases script.
//
// The open itself does not block: a FIFO without a writer would hold a
// blocking open until someone opens the other end, which may be never.  The
// descriptor's type is looked at before a byte is read, and anything but a
// regular file (after symbolic links) is refused: a FIFO, a directory, a
// socket or a device, which may never end.
#pragma once

#include <cstdint>
#include <vector>

namespace vx {

// Opens `path` for reading when it names a regular file: the descriptor,
// close-on-exec, whose reads block as usual again.  Otherwise -1 with errno
// set: that of the failed open or fstat, EISDIR for a directory, EINVAL for
// any other file that is no regular file.
int open_regular_file(const char* path);

enum class FileRead {
  kRead,        // the whole file is in `out`
  kCannotOpen,  // missing, not accessible, or no regular file
  kTooBig,      // a regular file of more than `limit` bytes; nothing read
  kReadFailed,  // a read failed
};

// Reads the regular file `path` whole when it holds at most `limit` bytes.
// `out` holds what was read, up to the size the file had when it was opened
// (less when it shrank meanwhile); it is empty unless the result is kRead.
// After kCannotOpen and kReadFailed errno tells why, as open_regular_file
// and the failed read set it.
FileRead read_regular_file(const char* path, uint64_t limit, std::vector<uint8_t>& out);

}  // namespace vx
