#include "vx/cab_set_memory.h"

#include <algorithm>

#include "vx/coding.h"
#include "vx/md5.h"

namespace vx::cab {

namespace {

// The fields of a reading, each at a fixed width, into an MD5.
class Fields {
 public:
  Fields() { md5_init(c_); }
  void u8(uint8_t v) { md5_update(c_, &v, 1); }
  void u16(uint16_t v) {
    uint8_t b[2];
    store_le16(b, v);
    md5_update(c_, b, sizeof b);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    md5_update(c_, b, sizeof b);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void text(const std::string& s) {
    u64(s.size());
    md5_update(c_, s.data(), s.size());
  }
  Digest done() {
    Digest d{};
    md5_final(c_, d.data());
    return d;
  }

 private:
  Md5Context c_;
};

}  // namespace

Digest cabinet_digest(const Cabinet& c) {
  Fields f;
  const Header& h = c.h;
  f.u32(h.cabinet_size);
  f.u32(h.files_offset);
  f.u16(h.version);
  f.u16(h.folder_count);
  f.u16(h.file_count);
  f.u16(h.flags);
  f.u16(h.set_id);
  f.u16(h.set_index);
  f.u16(h.header_reserve);
  f.u8(h.folder_reserve);
  f.u8(h.block_reserve);
  f.u64(c.file_size);
  f.u32(c.header_length);
  f.text(c.previous_name);
  f.text(c.next_name);
  f.u64(c.folders.size());
  for (const Folder& folder : c.folders) {
    f.u32(folder.first_block);
    f.u16(folder.block_count);
    f.u16(folder.type);
    f.u8(folder.truncated ? 1 : 0);
    f.u64(folder.blocks.size());
    for (const BlockHeader& b : folder.blocks) {
      f.u32(b.checksum);
      f.u16(b.packed);
      f.u16(b.unpacked);
      f.u64(b.data_offset);
    }
  }
  f.u64(c.files.size());
  for (const FileRecord& r : c.files) {
    f.u32(r.size);
    f.u32(r.offset);
    f.u16(r.folder);
    f.u16(r.date);
    f.u16(r.time);
    f.u16(r.attributes);
    f.text(r.name);
  }
  f.u8(c.cut ? 1 : 0);
  return f.done();
}

// An opening from volume j walks back by the previous names to the first
// cabinet, which names none, then forward by the next names (Archive::open).
// Where each name leads to the very volume read here, under the same name,
// every volume is found and none is refused for a name already met (the
// names here differ, as the reading checked), and the walk forward stops
// after the last volume for the reason it stopped here: the same volumes in
// the same order, whichever is opened.  Only the bound on members could stop
// one walk and not the other; a set that reached it is left out.
bool reads_alike_from_each_volume(const Archive& a) {
  const std::vector<Volume>& v = a.volumes();
  if (v.size() < 2 || v.size() >= kMaxVolumes) return false;
  if (v.front().cab.h.flags & kFlagPrevious) return false;
  for (size_t k = 0; k + 1 < v.size(); ++k) {
    const Cabinet& here = v[k].cab;
    const Cabinet& next = v[k + 1].cab;
    if (!(here.h.flags & kFlagNext) || !(next.h.flags & kFlagPrevious)) return false;
    if (sibling_name(here.next_name) != v[k + 1].name || sibling_name(next.previous_name) != v[k].name) return false;
  }
  return true;
}

void SetMemory::remember(const std::vector<Member>& members, size_t first, const std::string& first_name) {
  if (members.empty() || first >= members.size()) return;
  Set set;
  for (const Member& m : members) set.members.emplace(m.file, m.digest);
  set.first_file = members[first].file;
  set.first_name = first_name;
  // A set read again, or a member moved to another set, is kept once: as
  // read last.
  std::vector<std::string> files;
  for (const Member& m : members) files.push_back(m.file);
  forget(files);
  sets_.push_front(std::move(set));
  while (sets_.size() > kSets) sets_.pop_back();
}

void SetMemory::forget(const std::vector<std::string>& files) {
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

bool SetMemory::knows(const std::string& file) const { return set_of(file) != nullptr; }

std::string SetMemory::first_entry_file(const std::string& file, const Digest& digest) const {
  const Set* s = set_of(file);
  return s && s->members.at(file) == digest ? s->first_name : std::string();
}

}  // namespace vx::cab
