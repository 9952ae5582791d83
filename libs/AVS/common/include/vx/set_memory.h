// What a process keeps of the volume sets it has read, so that opening each
// member of a set in turn costs what that member holds, not the set.
//
// A reader of a set (ARJ volumes, cabinets) reads it whole from any of its
// members.  A scan of a directory opens every member, and each opening read
// every member again, so the scan of a set of n members opened n * n files.
// What a caller asks of a member that does not hold the set's first entry is
// only that: which file holds it (the set is scanned from there).
// SetMemory keeps that answer for each member of a set read whole, under
// the member's file and the digest of its reading; a member opened later
// that reads as it did then is answered from it, and the reader reads the
// set only when more is asked.
//
// The reader keeps only a set whose reading is the same from each of its
// members (what makes it so is the format's), and digests of a member
// everything its reading depends on: two readings with the same digest
// lead to the same set.  The other members are taken as the set stood when
// it was read, as a scan takes any file that changes after it was read.
//
// One memory serves every reader of a process, whose callers may run in
// more than one thread: each call holds its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vx/md5.h"

namespace vx {

// The MD5 of the fields of a reading, each at a fixed width and each text
// with its length, so that different readings cannot run together.
using ReadingDigest = std::array<uint8_t, 16>;

class ReadingDigester {
 public:
  ReadingDigester() { md5_init(c_); }
  void u8(uint8_t v) { md5_update(c_, &v, 1); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(const uint8_t* p, size_t n) { md5_update(c_, p, n); }
  void text(const std::string& s);
  // Ends the digest: call once.
  ReadingDigest done();

 private:
  Md5Context c_;
};

class SetMemory {
 public:
  // Sets kept at most; the one read longest ago goes first.  A directory
  // scan reads one set at a time; a few more cover sets whose members the
  // walk interleaves.  The members of a set are bounded by its reader.
  static constexpr size_t kSets = 16;

  struct Member {
    std::string file;        // as the member's stream names it whole (its path)
    ReadingDigest digest{};  // the digest of its reading
  };

  // Keeps the set read whole whose members are `members`, in set order, and
  // whose first listed entry lies in member `first`, in the file that a
  // stream of it names `first_name`.  A set kept before that shares a member
  // with it is dropped.
  void remember(const std::vector<Member>& members, size_t first, const std::string& first_name);

  // Drops the sets kept that have a member among `files`: a reading of
  // those files that is not kept supersedes them.
  void forget(const std::vector<std::string>& files);

  // Whether `file` is a member of a set kept, other than the one holding its
  // first entry (so that the caller reads the member to ask first_entry_file).
  bool knows(const std::string& file) const;

  // For the member at `file` whose reading now has the digest `digest`: the
  // name of the file that holds the first entry of its set, when that set
  // is kept and the member read then as it does now; else empty.
  std::string first_entry_file(const std::string& file, const ReadingDigest& digest) const;

  size_t sets() const;
  void clear();

 private:
  struct Set {
    std::unordered_map<std::string, ReadingDigest> members;  // file -> digest
    std::string first_file;                                  // the member that holds the first entry
    std::string first_name;                                  // its name, as its stream gives it
  };
  // The set kept that `file` is a member of, but the one holding its first
  // entry; none for that one.  The lock is held.
  const Set* set_of(const std::string& file) const;
  void forget_locked(const std::vector<std::string>& files);

  mutable std::mutex lock_;
  std::deque<Set> sets_;  // the newest first
};

}  // namespace vx
