/*
 * Holds the bases' name, counts and update time behind a pointer, while behaving as a plain value.
 * Every constructor and assignment allocates a fresh record, so two objects never share one and a
 * setter affects only its own object. Equality compares the contents, not the pointers.
 */
#pragma once
// Description of the loaded anti-virus bases.
#include <memory>
#include <string>

namespace AvEngine {

struct LatestUpdate {
  LatestUpdate() = default;
  bool operator==(LatestUpdate const& o) const = default;

  int year = 0;
  int day = 0;
  int month = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int reserved = 0;
};

struct BasesInfoImpl {
  std::string name;
  // -1 marks a count that was never set, as distinct from a real 0.
  int virus_count = -1;
  int record_count = -1;
  AvEngine::LatestUpdate latest_update;
};

// A value: copies and assignments always copy the record.
class BasesInfo {
 public:
  BasesInfo() : impl_(std::make_shared<BasesInfoImpl>()) {}
  BasesInfo(BasesInfo const& o) : impl_(std::make_shared<BasesInfoImpl>(*o.impl_)) {}
  BasesInfo& operator=(BasesInfo const& o) {
    if (this != &o) impl_ = std::make_shared<BasesInfoImpl>(*o.impl_);
    return *this;
  }

  // The pointer is good only until the next SetName, assignment or destruction of this object.
  const char* Name() const { return impl_->name.c_str(); }
  // A null name is stored as an empty string.
  void SetName(const char* name) { impl_->name = name ? name : ""; }
  int VirusCount() const { return impl_->virus_count; }
  void SetVirusCount(int v) { impl_->virus_count = v; }
  int RecordCount() const { return impl_->record_count; }
  void SetRecordCount(int v) { impl_->record_count = v; }
  AvEngine::LatestUpdate LatestUpdate() const { return impl_->latest_update; }
  void SetLatestUpdate(AvEngine::LatestUpdate const& u) { impl_->latest_update = u; }

  bool operator==(BasesInfo const& o) const {
    return impl_->name == o.impl_->name && impl_->virus_count == o.impl_->virus_count &&
           impl_->record_count == o.impl_->record_count && impl_->latest_update == o.impl_->latest_update;
  }

 private:
  // Never null: with the copy operations declared there are no implicit moves, so even std::move
  // copies and leaves the source usable.
  std::shared_ptr<BasesInfoImpl> impl_;
};

}  // namespace AvEngine
