/*
 * Gives the size of the named file, or -1 when lstat fails.
 */
#include "avengine/scan_object.h"

#include <sys/stat.h>

namespace AvEngine {

int64_t FileScanObject::GetSize() const {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link reports its own size.
  if (::lstat(impl_->name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace AvEngine
