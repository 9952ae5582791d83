#include "vx/set_memory.h"

#include <algorithm>

#include "vx/coding.h"

namespace vx {

void ReadingDigester::u16(uint16_t v) {
  uint8_t b[2];
  store_le16(b, v);
  md5_update(c_, b, sizeof b);
}

void ReadingDigester::u32(uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  md5_update(c_, b, sizeof b);
}

void ReadingDigester::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  u32(static_cast<uint32_t>(v >> 32));
}

void ReadingDigester::text(const std::string& s) {
  u64(s.size());
  md5_update(c_, s.data(), s.size());
}

ReadingDigest ReadingDigester::done() {
  ReadingDigest d{};
  md5_final(c_, d.data());
  return d;
}

void SetMemory::remember(const std::vector<Member>& members, size_t first, const std::string& first_name) {
  if (members.empty() || first >= members.size()) return;
  Set set;
  std::vector<std::string> files;
  for (const Member& m : members) {
    set.members.emplace(m.file, m.digest);
    files.push_back(m.file);
  }
  set.first_file = members[first].file;
  set.first_name = first_name;
  const std::lock_guard<std::mutex> hold(lock_);
  // A set read again, or a member moved to another set, is kept once: as
  // read last.
  forget_locked(files);
  sets_.push_front(std::move(set));
  while (sets_.size() > kSets) sets_.pop_back();
}

void SetMemory::forget(const std::vector<std::string>& files) {
  const std::lock_guard<std::mutex> hold(lock_);
  forget_locked(files);
}

void SetMemory::forget_locked(const std::vector<std::string>& files) {
  auto shares = [&files](const Set& s) {
    return std::any_of(files.begin(), files.end(), [&s](const std::string& f) { return s.members.count(f) != 0; });
  };
  sets_.erase(std::remove_if(sets_.begin(), sets_.end(), shares), sets_.end());
}

const SetMemory::Set* SetMemory::set_of(const std::string& file) const {
  for (const Set& s : sets_)
    if (s.members.count(file)) return file == s.first_file ? nullptr : &s;
  return nullptr;
}

bool SetMemory::knows(const std::string& file) const {
  const std::lock_guard<std::mutex> hold(lock_);
  return set_of(file) != nullptr;
}

std::string SetMemory::first_entry_file(const std::string& file, const ReadingDigest& digest) const {
  const std::lock_guard<std::mutex> hold(lock_);
  const Set* s = set_of(file);
  return s && s->members.at(file) == digest ? s->first_name : std::string();
}

size_t SetMemory::sets() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return sets_.size();
}

void SetMemory::clear() {
  const std::lock_guard<std::mutex> hold(lock_);
  sets_.clear();
}

}  // namespace vx
