#pragma once
// Reservation of unique file paths (used for Unix-domain socket names).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace CommonFiles {
namespace Util {

// Returns "<dir>/<prefix><pid in hex><random in hex, at least 4 digits>", a
// path that no file had when it was reserved.  The file is created
// exclusively and removed again, so it does not remain.  The random part comes
// from the system's random source.
std::string create_unique_file(const char* dir, const char* prefix);

// Removes the socket file `path` while the path still names the socket with
// device `dev` and inode `ino` (as lstat found it when it was bound); a file
// that has taken the path since stays.  True when it was removed.
bool remove_socket_file(const char* path, dev_t dev, ino_t ino);

namespace detail {

// The name for one attempt, formatted by "%s/%s%x%04x".
std::string format_unique_name(const char* dir, const char* prefix, unsigned long pid, uint32_t random);

// A random value in the range of the C library's rand(), drawn from the
// system's random source.
uint32_t system_random();

// create_unique_file with the random values drawn from `random`.
std::string create_unique_file(const char* dir, const char* prefix, const std::function<uint32_t()>& random);

}  // namespace detail
}  // namespace Util
}  // namespace CommonFiles
