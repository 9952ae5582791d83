/*
 * Describes one thing to be scanned together with its scan settings. The interface is implemented
 * once in a template base, which forwards each getter and setter to a heap record, and the two
 * concrete classes add how the size is found. Copying an object copies the pointer to that record,
 * so a setter called on one copy changes what every other copy returns.
 */
#pragma once
// What a client asks to scan: a file or a named memory object.
#include <cstdint>
#include <memory>
#include <string>

#include "avengine/enums.h"

namespace AvEngine {

class IScanObject {
 public:
  virtual ~IScanObject() = default;
  virtual const char* GetName() const = 0;
  virtual int64_t GetSize() const = 0;
  virtual int GetScanTimeout() const = 0;
  virtual unsigned int GetMaxNestingLevel() const = 0;
  virtual uint32_t GetScanFlags() const = 0;
  virtual HeuristicLevel::Type GetHeuristicLevel() const = 0;
  virtual void SetName(const char* name) = 0;
  virtual void SetFlags(unsigned long long flags) = 0;
  virtual void SetTimeout(int timeout) = 0;
  virtual void SetMaxNestingLevel(unsigned int level) = 0;
  virtual void SetHeuristicLevel(HeuristicLevel::Type level) = 0;
};

// The settings of a scan object, shared by its copies.
struct ScanObjectSettings {
  std::string name;
  // Held in 64 bits although GetScanFlags() returns the low 32: flags of 0x100000001 read back as
  // 1.
  uint64_t scan_flags = 0;
  int32_t scan_timeout = 0;
  uint32_t max_nesting_level = 0;
  HeuristicLevel::Type heuristic_level = HeuristicLevel::Recommended;
};

// A file needs no data beyond the common settings, as its size is looked up when asked for.
struct FileScanObjectImpl : ScanObjectSettings {};

struct ShmScanObjectImpl : ScanObjectSettings {
  int32_t key = 0;
  int64_t size = 0;
};

// What both kinds of scan object do with their settings; `Impl` holds them
// and what else the kind needs.
template <class Impl>
class ScanObjectBase : public IScanObject {
 public:
  // Points into the shared record, so it is valid until SetName() is called on some copy or the
  // last copy is destroyed.
  const char* GetName() const override { return impl_->name.c_str(); }
  int GetScanTimeout() const override { return impl_->scan_timeout; }
  unsigned int GetMaxNestingLevel() const override { return impl_->max_nesting_level; }
  uint32_t GetScanFlags() const override { return static_cast<uint32_t>(impl_->scan_flags); }
  HeuristicLevel::Type GetHeuristicLevel() const override { return impl_->heuristic_level; }
  // Null is stored as an empty name, because assigning a null pointer to a std::string is
  // undefined.
  void SetName(const char* name) override { impl_->name = name ? name : ""; }
  void SetFlags(unsigned long long flags) override { impl_->scan_flags = flags; }
  void SetTimeout(int timeout) override { impl_->scan_timeout = timeout; }
  void SetMaxNestingLevel(unsigned int level) override { impl_->max_nesting_level = level; }
  void SetHeuristicLevel(HeuristicLevel::Type level) override { impl_->heuristic_level = level; }

 protected:
  // Each newly built object gets a record of its own; sharing begins when it is copied.
  ScanObjectBase() : impl_(std::make_shared<Impl>()) {}
  ScanObjectBase(const char* name, unsigned long long flags, int timeout, HeuristicLevel::Type level,
                 unsigned int max_nesting_level)
      : ScanObjectBase() {
    // Goes through the setter for its null check. The call resolves to this class's version, since
    // a derived override is not active during construction.
    SetName(name);
    impl_->scan_flags = flags;
    impl_->scan_timeout = timeout;
    impl_->heuristic_level = level;
    impl_->max_nesting_level = max_nesting_level;
  }

  std::shared_ptr<Impl> impl_;
};

class FileScanObject : public ScanObjectBase<FileScanObjectImpl> {
 public:
  FileScanObject() = default;
  FileScanObject(const char* name, unsigned long long flags, int timeout, HeuristicLevel::Type level,
                 unsigned int max_nesting_level)
      : ScanObjectBase(name, flags, timeout, level, max_nesting_level) {}

  // Queried on each call without following a final symbolic link; -1 when
  // the query fails.
  int64_t GetSize() const override;
};

class ShmScanObject : public ScanObjectBase<ShmScanObjectImpl> {
 public:
  ShmScanObject() = default;
  ShmScanObject(const char* name, int key, long long size, unsigned long long flags, int timeout,
                HeuristicLevel::Type level, unsigned int max_nesting_level)
      : ScanObjectBase(name, flags, timeout, level, max_nesting_level) {
    // The base constructor has already made the record, so it can be filled here.
    impl_->key = key;
    impl_->size = size;
  }

  // Returns the size the creator supplied; the memory object itself is not examined.
  int64_t GetSize() const override { return impl_->size; }
  virtual int GetKey() const { return impl_->key; }
  virtual void SetSize(long long size) { impl_->size = size; }
  virtual void SetKey(int key) { impl_->key = key; }
};

}  // namespace AvEngine
