// What a process keeps of the cabinet sets it has read, so that opening
// each member of a set in turn costs what that member holds, not the set.
//
// A set is read whole from any of its members: back to its first cabinet,
// then forward to its last (Archive::open).  A scan of a directory opens
// every member, and each opening read every member again, so the scan of a
// set of n members opened n * n files.  What a caller asks of a member that
// does not hold the set's first entry is only that: which file holds it
// (the set is scanned from there).  SetMemory keeps that answer for each
// member of a set read whole, under the member's file and the digest of its
// records; a member opened later that reads as it did then is answered from
// it, and the set is read only when more is asked.
//
// The answer is the one a reading from that member would give, for a set
// whose reading is the same from every member (reads_alike_from_each_volume):
// its first cabinet names no previous one, each cabinet names the next by
// the very name under which that one was opened and is named back by it the
// same way, and no bound cut the set short.  A member whose set does not
// read so is never answered from memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "vx/cab_format.h"

namespace vx::cab {

// The MD5 of everything read_cabinet read of a cabinet file (header,
// neighbour names, folder and block records, file records), each field at a
// fixed width and each name with its length: two readings of a file with
// the same digest list and chain alike.
using Digest = std::array<uint8_t, 16>;
Digest cabinet_digest(const Cabinet& c);

// Whether an opening of the set `a` from any one of its volumes reads these
// same volumes in this order, as said above.  False for a single cabinet.
bool reads_alike_from_each_volume(const Archive& a);

class SetMemory {
 public:
  // Sets kept at most; the one read longest ago goes first.  A directory
  // scan reads one set at a time; a few more cover sets whose members the
  // walk interleaves.
  static constexpr size_t kSets = 16;

  struct Member {
    std::string file;  // as the member's stream names it whole (its path)
    Digest digest{};   // cabinet_digest of its reading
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
  std::string first_entry_file(const std::string& file, const Digest& digest) const;

  size_t sets() const { return sets_.size(); }
  void clear() { sets_.clear(); }

 private:
  struct Set {
    std::unordered_map<std::string, Digest> members;  // file -> digest
    std::string first_file;                           // the member that holds the first entry
    std::string first_name;                           // its name, as its stream gives it
  };
  // The set kept that `file` is a member of, but the one holding its first
  // entry; none for that one.
  const Set* set_of(const std::string& file) const;

  std::deque<Set> sets_;  // the newest first
};

}  // namespace vx::cab
