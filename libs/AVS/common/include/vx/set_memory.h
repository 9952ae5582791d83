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
// lead to the same set.
//
// The answer stands for files that it does not read: the set is scanned
// from its first entry's file, whose reading must reach the member.  So it
// is given only while they stand as they were read: the set's members from
// its first up to the one asked about (the one holding the first entry
// among them) and a file in front of them that decides where a reading
// starts, each checked by its identity (FileIdentity: one stat, no
// opening), taken before it was read; the member asked about by the digest
// of its reading now.  A set of which one differs is dropped and the member
// read afresh.  What lies behind the member asked about does not move the
// set's start, nor where its reading from there reaches.
//
// A reader reads so many members in one opening at most.  A set read from
// its first member up to that bound ends short of the rest: the file its
// last member names next (`beyond`) and those after it are past the reach
// of any reading from the set's first file, and are each read alone.  That
// file, opened later and naming the last member as the one before it, is
// kept as the set's next member past the reach, and the file it names next
// takes its place.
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

// What stat(2) tells of the file at a path, which an opening by that path
// reads: the file replaced, removed, renamed away, written since, or a link
// that leads elsewhere now, each gives another identity.  A path where there
// is no file has the identity "not present".
struct FileIdentity {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_s = 0;
  int64_t modified_ns = 0;
  int64_t changed_s = 0;
  int64_t changed_ns = 0;

  static FileIdentity of(const std::string& path);
  // The identity of the file at `path` that a stream opened before holds,
  // `size` bytes: not present where the file there now has another size
  // (it was replaced since the stream was opened).
  static FileIdentity of_opened(const std::string& path, uint64_t size);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class SetMemory {
 public:
  // Sets kept at most; the one read longest ago goes first.  A directory
  // scan reads one set at a time; a few more cover sets whose members the
  // walk interleaves.
  static constexpr size_t kSets = 16;
  // Members of a set kept at most, those past its reach included.
  static constexpr size_t kMaxMembers = 4096;

  struct Member {
    std::string file;        // as the member's stream names it whole (its path)
    ReadingDigest digest{};  // the digest of its reading
    FileIdentity identity;   // of its file, before it was read
  };

  // A set read whole, as a reader hands it over.
  struct Reading {
    std::vector<Member> members;  // in set order, each present
    size_t first = 0;             // the member that holds the first listed entry
    std::string first_name;       // its file's name, as a stream of it names it
    // The file in front of the first member that decides where a reading of
    // the set starts, with its identity when the reading looked at it (not
    // present: there was none); no file: there is none (its first member
    // names none before it).
    Member lead;
    // The file that the last member names next, where the reading stopped
    // at the reader's bound on members; empty when it did not.
    std::string beyond;
  };

  // Keeps `reading`.  A set kept before that shares a member with it is
  // dropped; a reading with a member whose identity was not taken is not
  // kept, and drops such sets all the same.
  void remember(Reading reading);

  // Drops the sets kept that have a member among `files`: a reading of
  // those files that is not kept supersedes them.
  void forget(const std::vector<std::string>& files);

  // Whether recall may answer for `file` from a set kept: it is a member,
  // but the one that holds the first entry, or the file beyond a set.
  bool knows(const std::string& file) const;

  enum class Answer {
    kRead,         // read it: nothing kept answers for it, or what did no longer stands
    kScannedFrom,  // a later member of a set scanned from `first_name`
    kAlone,        // past the reach of its set's reading: read it alone
  };
  struct Recalled {
    Answer answer = Answer::kRead;
    std::string first_name;
  };

  // The answer for `self`, opened now (its file, the digest of its reading
  // now and its identity before that), whose reading names `previous` and
  // `next` as the members before and after it (paths; empty: none).  A set
  // that it is a member of answers while the files it rests on stand; one
  // that no longer stands is dropped.  The file beyond a set whose previous
  // is the set's last member is kept as its member past the reach.
  Recalled recall(const Member& self, const std::string& previous = {}, const std::string& next = {});

  size_t sets() const;
  void clear();

 private:
  struct Set {
    std::vector<Member> members;
    std::unordered_map<std::string, size_t> index;  // file -> member
    size_t first = 0;
    std::string first_name;
    Member lead;
    size_t reach = 0;  // members that a reading from the first reaches
    std::string beyond;
  };
  // Whether the files of `s` that an answer for member `asked` rests on
  // stand as they were read.  The lock is held.
  static bool stands(const Set& s, size_t asked);
  void forget_locked(const std::vector<std::string>& files);

  mutable std::mutex lock_;
  std::deque<Set> sets_;  // the newest first
};

}  // namespace vx
