#include "vx/set_memory.h"

#include <sys/stat.h>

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

FileIdentity FileIdentity::of(const std::string& path) {
  FileIdentity id;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return id;
  id.present = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified_s = st.st_mtim.tv_sec;
  id.modified_ns = st.st_mtim.tv_nsec;
  id.changed_s = st.st_ctim.tv_sec;
  id.changed_ns = st.st_ctim.tv_nsec;
  return id;
}

FileIdentity FileIdentity::of_opened(const std::string& path, uint64_t size) {
  const FileIdentity id = of(path);
  return id.size == size ? id : FileIdentity{};
}

void SetMemory::remember(Reading reading) {
  std::vector<std::string> files;
  bool whole = !reading.members.empty() && reading.first < reading.members.size();
  for (const Member& m : reading.members) {
    files.push_back(m.file);
    whole = whole && m.identity.present;
  }
  const std::lock_guard<std::mutex> hold(lock_);
  // A set read again, or a member moved to another set, is kept once: as
  // read last.
  forget_locked(files);
  if (!whole || reading.members.size() > kMaxMembers) return;
  Set set;
  for (size_t k = 0; k < reading.members.size(); ++k) set.index.emplace(reading.members[k].file, k);
  set.members = std::move(reading.members);
  set.first = reading.first;
  set.first_name = std::move(reading.first_name);
  set.lead = std::move(reading.lead);
  set.reach = set.members.size();
  set.beyond = std::move(reading.beyond);
  sets_.push_front(std::move(set));
  while (sets_.size() > kSets) sets_.pop_back();
}

void SetMemory::forget(const std::vector<std::string>& files) {
  const std::lock_guard<std::mutex> hold(lock_);
  forget_locked(files);
}

void SetMemory::forget_locked(const std::vector<std::string>& files) {
  auto shares = [&files](const Set& s) {
    return std::any_of(files.begin(), files.end(), [&s](const std::string& f) { return s.index.count(f) != 0; });
  };
  sets_.erase(std::remove_if(sets_.begin(), sets_.end(), shares), sets_.end());
}

bool SetMemory::knows(const std::string& file) const {
  const std::lock_guard<std::mutex> hold(lock_);
  for (const Set& s : sets_) {
    const auto it = s.index.find(file);
    if (it != s.index.end()) return it->second != s.first;
    if (!s.beyond.empty() && s.beyond == file) return true;
  }
  return false;
}

// The set's first member holds the first entry or lies in front of the one
// that does, and its reading reaches the member asked about: the members
// up to the later of the two, and the file in front of them, rest on no
// reading here.  The member asked about is checked by its digest instead.
bool SetMemory::stands(const Set& s, size_t asked) {
  if (!s.lead.file.empty() && FileIdentity::of(s.lead.file) != s.lead.identity) return false;
  const size_t last = std::max(asked, s.first);
  for (size_t k = 0; k <= last && k < s.members.size(); ++k)
    if (k != asked && FileIdentity::of(s.members[k].file) != s.members[k].identity) return false;
  return true;
}

SetMemory::Recalled SetMemory::recall(const Member& self, const std::string& previous, const std::string& next) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    const auto at = it->index.find(self.file);
    if (at == it->index.end()) continue;
    const size_t k = at->second;
    if (k == it->first) return {};  // its opening reads the set
    if (it->members[k].digest != self.digest || !stands(*it, k)) {
      sets_.erase(it);
      return {};
    }
    if (k >= it->reach) return {Answer::kAlone, {}};
    return {Answer::kScannedFrom, it->first_name};
  }
  // Beyond a set: past its reach when it goes on from the last member.
  for (auto it = sets_.begin(); it != sets_.end(); ++it) {
    Set& s = *it;
    if (s.beyond.empty() || s.beyond != self.file) continue;
    if (previous != s.members.back().file || !self.identity.present) return {};
    if (!stands(s, s.members.size())) {
      sets_.erase(it);
      return {};
    }
    if (s.members.size() < kMaxMembers) {
      s.index.emplace(self.file, s.members.size());
      s.members.push_back(self);
      s.beyond = next;
    }
    return {Answer::kAlone, {}};
  }
  return {};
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
