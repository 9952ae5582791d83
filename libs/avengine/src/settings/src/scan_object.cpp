#include "avengine/scan_object.h"

#include <sys/stat.h>

namespace AvEngine {

FileScanObject::FileScanObject() : impl_(std::make_shared<FileScanObjectImpl>()) {}

FileScanObject::FileScanObject(const char* name, unsigned long long flags, int timeout, HeuristicLevel::Type level,
                               unsigned int max_nesting_level)
    : FileScanObject() {
  SetName(name);
  impl_->scan_flags = flags;
  impl_->scan_timeout = timeout;
  impl_->heuristic_level = level;
  impl_->max_nesting_level = max_nesting_level;
}

int64_t FileScanObject::GetSize() const {
  struct stat st {};
  if (::lstat(impl_->name.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

ShmScanObject::ShmScanObject() : impl_(std::make_shared<ShmScanObjectImpl>()) {}

ShmScanObject::ShmScanObject(const char* name, int key, long long size, unsigned long long flags, int timeout,
                             HeuristicLevel::Type level, unsigned int max_nesting_level)
    : ShmScanObject() {
  SetName(name);
  impl_->key = key;
  impl_->size = size;
  impl_->scan_flags = flags;
  impl_->scan_timeout = timeout;
  impl_->heuristic_level = level;
  impl_->max_nesting_level = max_nesting_level;
}

}  // namespace AvEngine
