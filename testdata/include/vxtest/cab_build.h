// Cabinets laid out in a test: the folders (their data blocks as stored,
// checksums included), the file records and the neighbour names of a
// cabinet without reserved fields, one that gcab made, say, read, changed
// and written again field by field; cabinets chained into a set; the
// cabinets and sets whose test file's record goes on from or into a cabinet
// that the header does not name, which the reader's table and the tools'
// test share; and the sets of many small members that a directory scan
// meets (stored_set, also written by make_cab_set for measurements).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vx/coding.h"
#include "vxtest/command.h"
#include "vxtest/file_bytes.h"

namespace vxtest::cabinet {

// Folder indexes of records that go on across cabinet files.
inline constexpr uint16_t kFromPrevious = 0xFFFD;
inline constexpr uint16_t kIntoNext = 0xFFFE;
inline constexpr uint16_t kPreviousAndNext = 0xFFFF;
// Header flags: the header names a previous and a next cabinet.
inline constexpr uint16_t kNamesPrevious = 0x0001;
inline constexpr uint16_t kNamesNext = 0x0002;

struct Block {
  uint32_t checksum = 0;
  uint16_t unpacked = 0;
  std::vector<uint8_t> packed;
};
struct Folder {
  uint16_t type = 0;
  std::vector<Block> blocks;
};
struct Record {
  uint32_t size = 0;
  uint32_t offset = 0;
  uint16_t folder = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  uint16_t attributes = 0;
  std::string name;
};
struct Layout {
  uint16_t flags = 0;  // kNamesPrevious, kNamesNext
  uint16_t set_id = 0;
  uint16_t set_index = 0;
  std::string previous, next;  // the neighbours' file names (their disk names are written empty)
  std::vector<Folder> folders;
  std::vector<Record> records;
};

// The layout of cabinet `d`; false when it has reserved fields or anything
// lies outside the file.
inline bool read_layout(const std::vector<uint8_t>& d, Layout* out) {
  *out = Layout{};
  auto fits = [&](size_t at, size_t n) {
    return at <= d.size() && n <= d.size() - at;
  };
  // A zero-terminated string at *at, *at moved past its end.
  auto string_at = [&](size_t* at, std::string* s) {
    const void* end = *at < d.size() ? std::memchr(d.data() + *at, 0, d.size() - *at) : nullptr;
    if (!end) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(end) - (d.data() + *at));
    s->assign(reinterpret_cast<const char*>(d.data() + *at), n);
    *at += n + 1;
    return true;
  };
  if (!fits(0, 36) || std::memcmp(d.data(), "MSCF", 4) != 0) return false;
  const uint16_t flags = vx::load_le16(&d[30]);
  if (flags & ~(kNamesPrevious | kNamesNext)) return false;
  out->flags = flags;
  out->set_id = vx::load_le16(&d[32]);
  out->set_index = vx::load_le16(&d[34]);
  size_t at = 36;
  std::string disk;
  if ((flags & kNamesPrevious) && !(string_at(&at, &out->previous) && string_at(&at, &disk))) return false;
  if ((flags & kNamesNext) && !(string_at(&at, &out->next) && string_at(&at, &disk))) return false;
  for (uint16_t k = vx::load_le16(&d[26]); k; --k, at += 8) {
    if (!fits(at, 8)) return false;
    Folder f;
    f.type = vx::load_le16(&d[at + 6]);
    size_t b = vx::load_le32(&d[at]);
    for (uint16_t n = vx::load_le16(&d[at + 4]); n; --n) {
      if (!fits(b, 8)) return false;
      Block blk;
      blk.checksum = vx::load_le32(&d[b]);
      blk.unpacked = vx::load_le16(&d[b + 6]);
      const size_t packed = vx::load_le16(&d[b + 4]);
      if (!fits(b + 8, packed)) return false;
      blk.packed.assign(d.begin() + static_cast<std::ptrdiff_t>(b + 8),
                        d.begin() + static_cast<std::ptrdiff_t>(b + 8 + packed));
      f.blocks.push_back(std::move(blk));
      b += 8 + packed;
    }
    out->folders.push_back(std::move(f));
  }
  at = vx::load_le32(&d[16]);
  for (uint16_t k = vx::load_le16(&d[28]); k; --k) {
    if (!fits(at, 16)) return false;
    Record r;
    r.size = vx::load_le32(&d[at]);
    r.offset = vx::load_le32(&d[at + 4]);
    r.folder = vx::load_le16(&d[at + 8]);
    r.date = vx::load_le16(&d[at + 10]);
    r.time = vx::load_le16(&d[at + 12]);
    r.attributes = vx::load_le16(&d[at + 14]);
    at += 16;
    if (!string_at(&at, &r.name)) return false;
    out->records.push_back(std::move(r));
  }
  return true;
}

// The cabinet of layout `l`: the header and the neighbour names, the folder
// records, the file records, then each folder's blocks.
inline std::vector<uint8_t> write_layout(const Layout& l) {
  std::vector<uint8_t> v;
  auto put16 = [&v](uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  auto put32 = [&](uint32_t x) {
    put16(x & 0xFFFF);
    put16(x >> 16);
  };
  auto put_string = [&v](const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
  };
  auto set32 = [&v](size_t at, uint32_t x) {
    vx::store_le32(&v[at], x);
  };
  put32(0x4643534D);  // "MSCF"
  put32(0);
  put32(0);  // the cabinet's size, set below
  put32(0);
  put32(0);  // the first file record, set below
  put32(0);
  put16(0x0103);
  put16(static_cast<uint32_t>(l.folders.size()));
  put16(static_cast<uint32_t>(l.records.size()));
  put16(l.flags);
  put16(l.set_id);
  put16(l.set_index);
  if (l.flags & kNamesPrevious) put_string(l.previous), put_string("");
  if (l.flags & kNamesNext) put_string(l.next), put_string("");
  const size_t folder_records = v.size();
  for (const Folder& f : l.folders) {
    put32(0);  // the first block, set below
    put16(static_cast<uint32_t>(f.blocks.size()));
    put16(f.type);
  }
  set32(16, static_cast<uint32_t>(v.size()));
  for (const Record& r : l.records) {
    put32(r.size);
    put32(r.offset);
    put16(r.folder);
    put16(r.date);
    put16(r.time);
    put16(r.attributes);
    put_string(r.name);
  }
  for (size_t k = 0; k < l.folders.size(); ++k) {
    set32(folder_records + 8 * k, static_cast<uint32_t>(v.size()));
    for (const Block& b : l.folders[k].blocks) {
      put32(b.checksum);
      put16(static_cast<uint32_t>(b.packed.size()));
      put16(b.unpacked);
      v.insert(v.end(), b.packed.begin(), b.packed.end());
    }
  }
  set32(8, static_cast<uint32_t>(v.size()));
  return v;
}

// The folders and records of `more` behind those of `l`, the records'
// folder indexes moved along (those that go on across cabinets stay).
inline void append_folders(Layout* l, const Layout& more) {
  const auto moved = static_cast<uint16_t>(l->folders.size());
  l->folders.insert(l->folders.end(), more.folders.begin(), more.folders.end());
  for (Record r : more.records) {
    if (r.folder < kFromPrevious) r.folder = static_cast<uint16_t>(r.folder + moved);
    l->records.push_back(std::move(r));
  }
}

// The record named `name`, or none.
inline Record* record(Layout* l, const std::string& name) {
  for (Record& r : l->records)
    if (r.name == name) return &r;
  return nullptr;
}

// The files `files` (name, content) written into a fresh directory below
// `dir` and packed by gcab with `options` ("-c": one stored folder, "-cz":
// one MSZIP folder, holding them in the order given).  False when gcab
// fails or its cabinet does not read.
inline bool gcab_made(const std::filesystem::path& dir, const std::string& options,
                      const std::vector<std::pair<std::string, std::string>>& files, Layout* out) {
  static int made = 0;
  const std::filesystem::path in = dir / ("gcab-" + std::to_string(++made));
  std::string names;
  for (const auto& [name, content] : files) {
    write_file(in / name, std::vector<uint8_t>(content.begin(), content.end()));
    names += " " + quote(name);
  }
  const std::filesystem::path cab = in / "out.cab";
  if (run("cd " + quote(in.string()) + " && gcab " + options + " out.cab" + names).status != 0) return false;
  return read_layout(read_file(cab), out);
}

inline bool gcab_mszip(const std::filesystem::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                       Layout* out) {
  return gcab_made(dir, "-cz", files, out);
}

// Cabinet files: name, bytes.
using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The cabinets `members` as one set, in this order, written under `names`:
// each names the one before it and the one after it, and all have the set
// id 0x5643 and their index in the set.
inline Files chained(std::vector<Layout> members, const std::vector<std::string>& names) {
  Files out;
  for (size_t k = 0; k < members.size() && k < names.size(); ++k) {
    Layout& l = members[k];
    l.flags = 0;
    if (k > 0) {
      l.flags |= kNamesPrevious;
      l.previous = names[k - 1];
    }
    if (k + 1 < members.size()) {
      l.flags |= kNamesNext;
      l.next = names[k + 1];
    }
    l.set_id = 0x5643;
    l.set_index = static_cast<uint16_t>(k);
    out.push_back({names[k], write_layout(l)});
  }
  return out;
}

// A cabinet or a set of two, read whole from its first file, in which a
// record goes on from or into a cabinet that the header does not name, or
// the two cabinets of the set disagree on the files that go on from one
// into the other.  The test file, "eicar.com", lies where other readers
// take that record from (the comment over the rows says which reader
// extracts it).
struct NeighbourCase {
  std::string label;
  Files files;  // the first is opened
};

inline const std::string& eicar() {
  static const std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return text;
}

// The cases, made with gcab in `dir`; none when gcab fails.  With `sound`,
// every record stays as gcab wrote it: the same cabinets and sets, sound.
inline std::vector<NeighbourCase> neighbour_cases(const std::filesystem::path& dir, bool sound = false) {
  const std::pair<std::string, std::string> a{"a.txt", "a clean file\n"}, b{"b.txt", "another clean file\n"},
      c{"c.txt", "a third clean file\n"}, e{"eicar.com", eicar()};
  Layout ae, ac, ab, cb, eb;  // a folder each, holding (a, e), (a, c), ...
  if (!gcab_mszip(dir, {a, e}, &ae) || !gcab_mszip(dir, {a, c}, &ac) || !gcab_mszip(dir, {a, b}, &ab) ||
      !gcab_mszip(dir, {c, b}, &cb) || !gcab_mszip(dir, {e, b}, &eb))
    return {};
  // `l` with the record of `name` given folder index `index`.
  auto with = [sound](Layout l, uint16_t index, const std::string& name = "eicar.com") {
    if (!sound) record(&l, name)->folder = index;
    return l;
  };
  auto joined = [](Layout l, const Layout& more) {
    append_folders(&l, more);
    return l;
  };
  // A set of two: `first` names `second` as its next, `second` names `first`.
  auto set = [](const Layout& first, const Layout& second) {
    return chained({first, second}, {"set-1.cab", "set-2.cab"});
  };
  auto single = [](const Layout& l) { return Files{{"one.cab", write_layout(l)}}; };
  // A record that goes on into the next cabinet reads from the last folder,
  // one that comes from the previous from the first: the test file lies
  // there.  Of the installed readers cabextract and 7z extract the test
  // file from the rows "into the next", 7z from the last row (cabextract
  // too, given its second cabinet), unar from the rows "from the previous"
  // (the sets' too); none from the single cabinets' "from the previous and
  // into the next".
  return {
      {"one folder, from the previous", single(with(ae, kFromPrevious))},
      {"one folder, into the next", single(with(ae, kIntoNext))},
      {"one folder, from the previous and into the next", single(with(ae, kPreviousAndNext))},
      {"two folders, from the previous", single(with(joined(ae, cb), kFromPrevious))},
      {"two folders, into the next", single(with(joined(ac, eb), kIntoNext))},
      {"two folders, from the previous and into the next", single(with(joined(ae, cb), kPreviousAndNext))},
      {"set, the last cabinet's record into the next", set(ab, with(eb, kIntoNext))},
      {"set, the first cabinet's record from the previous", set(with(ae, kFromPrevious), cb)},
      {"set, the first cabinet's record from the previous and into the next", set(with(ae, kPreviousAndNext), cb)},
      {"set, the second cabinet's record from the previous, which lists nothing going on",
       set(ab, with(eb, kFromPrevious))},
      {"set, the first cabinet's record going on into the next, which lists nothing coming",
       set(with(ab, kIntoNext, "b.txt"), eb)},
  };
}

// The name of member `k` (from 0) of a stored_set.
inline std::string set_member_name(size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "set-%04zu.cab", k + 1);
  return name;
}

// A set of `count` cabinets (at most 9999) as a directory scan meets many:
// each is gcab's stored cabinet of one small text file (`gcab -c`), alike
// but for the file's name ("file-0001.txt", ...) and the neighbours it
// names, followed by `tail` bytes of text after its declared size; with
// `eicar_last` the last one's file is the test file.  Dates are fixed, so
// the same arguments give the same bytes.  gcab works in `dir`; none when
// it fails.
inline Files stored_set(const std::filesystem::path& dir, size_t count, size_t tail = 0, bool eicar_last = false) {
  Layout plain, test;
  if (!gcab_made(dir, "-c", {{"member.txt", "a member of a cabinet set\n"}}, &plain) ||
      !gcab_made(dir, "-c", {{"member.txt", eicar()}}, &test) || plain.records.size() != 1 || test.records.size() != 1)
    return {};
  std::vector<Layout> members;
  std::vector<std::string> names;
  for (size_t k = 0; k < count; ++k) {
    Layout l = eicar_last && k + 1 == count ? test : plain;
    char file[32];
    std::snprintf(file, sizeof file, "file-%04zu.txt", k + 1);
    Record& r = l.records.front();
    r.name = file;
    r.date = 0x5A21;  // 2025-01-01
    r.time = 0;
    members.push_back(std::move(l));
    names.push_back(set_member_name(k));
  }
  Files set = chained(std::move(members), names);
  std::string text;
  while (text.size() < tail) text += "bytes after the cabinet's declared size\n";
  text.resize(tail);
  for (auto& [name, bytes] : set) bytes.insert(bytes.end(), text.begin(), text.end());
  return set;
}

}  // namespace vxtest::cabinet
