#include "vx/cab_set_memory.h"

namespace vx::cab {

Digest cabinet_digest(const Cabinet& c) {
  ReadingDigester f;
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
// the same order, whichever is opened.  The bound on members stops no walk
// back from a volume here (each lies within it of the first cabinet), and it
// stops every walk forward after the same volume, counted from the first.
bool reads_alike_from_each_volume(const Archive& a) {
  const std::vector<Volume>& v = a.volumes();
  if (v.size() < 2) return false;
  if (v.front().cab.h.flags & kFlagPrevious) return false;
  for (size_t k = 0; k + 1 < v.size(); ++k) {
    const Cabinet& here = v[k].cab;
    const Cabinet& next = v[k + 1].cab;
    if (!(here.h.flags & kFlagNext) || !(next.h.flags & kFlagPrevious)) return false;
    if (sibling_name(here.next_name) != v[k + 1].name || sibling_name(next.previous_name) != v[k].name) return false;
  }
  return true;
}

// The walk back refuses a member once the reading holds kMaxVolumes of them;
// with the opened cabinet that many, a first cabinet that names a previous
// one was not reached.
bool short_of_first(const Archive& a) {
  const std::vector<Volume>& v = a.volumes();
  return !v.empty() && a.prepended() + 1 >= kMaxVolumes && (v.front().cab.h.flags & kFlagPrevious);
}

bool cut_at_bound(const Archive& a) {
  const std::vector<Volume>& v = a.volumes();
  return v.size() >= kMaxVolumes && (v.back().cab.h.flags & kFlagNext);
}

}  // namespace vx::cab
