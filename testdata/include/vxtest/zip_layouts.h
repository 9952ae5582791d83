// ZIP archives whose local headers and central directory disagree, put
// together byte by byte from archives of one entry that Debian's zip makes:
// local entries that no record describes in front of, between and behind
// described ones, lone local signatures between them, an undescribed header
// that claims more bytes than the file holds, described local headers whose
// packed size is not their record's, and a stored entry whose sizes follow
// its data with none in its header; each beside described entries with and
// without data descriptors and with zero bytes between them, and each with
// the test file in every entry that can be read.  A reader of the directory
// and a reader of local headers (one that reads from a pipe) read such a
// file apart: the tests show that both readings are listed, the described
// entries as their records give them and, where a local header gives
// another packed size, as it gives them too, and that the same layouts
// without what disagrees stay sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/zip_end.h"

namespace vxtest {

// One entry of an archive: its local bytes (header, name, extra field,
// data and the data descriptor where it has one) and its central record.
struct ZipPiece {
  std::string name;
  std::string local;
  std::string central;
};

// The entry of `zip`, an archive of one entry whose end record has no
// comment; empty when it is not so.
inline ZipPiece zip_piece(const std::string& zip) {
  if (!ends_in_end_record(zip) || zip_field(zip, zip.size() - 22 + 10, 2) != 1) return {};
  const size_t cd = zip_field(zip, zip.size() - 22 + 16, 4);
  if (cd + 46 > zip.size() - 22) return {};
  ZipPiece p;
  p.local = zip.substr(0, cd);
  p.central = zip.substr(cd, zip.size() - 22 - cd);
  p.name = p.central.substr(46, zip_field(p.central, 28, 2));
  return p;
}

// What stands in an archive, in the order of its bytes.
struct ZipItem {
  enum Kind { kDescribed, kUndescribed, kBytes };
  Kind kind;
  ZipPiece piece;     // of an entry
  std::string bytes;  // kBytes
};

// The archive of `items`: each entry's local bytes where it stands, a
// central record with its offset for each described one, in their order,
// and the end record.
inline std::string zip_of(const std::vector<ZipItem>& items) {
  std::string out, records;
  uint32_t count = 0;
  for (const ZipItem& it : items) {
    if (it.kind == ZipItem::kBytes) {
      out += it.bytes;
      continue;
    }
    if (it.kind == ZipItem::kDescribed) {
      std::string record = it.piece.central;
      put_zip_field(record, 42, static_cast<uint32_t>(out.size()), 4);
      records += record;
      ++count;
    }
    out += it.piece.local;
  }
  std::string end("PK\x05\x06", 4);
  end.append(18, '\0');
  put_zip_field(end, 8, count, 2);
  put_zip_field(end, 10, count, 2);
  put_zip_field(end, 12, static_cast<uint32_t>(records.size()), 4);
  put_zip_field(end, 16, static_cast<uint32_t>(out.size()), 4);
  return out + records + end;
}

// `piece` whose local header gives `size` as its packed size.
inline ZipPiece with_local_packed_size(ZipPiece piece, uint32_t size) {
  put_zip_field(piece.local, 18, size, 4);
  return piece;
}

// `piece`, stored and without a data descriptor, as a writer that learns
// the sizes only behind the data writes it: flag bit 3, no CRC and no
// sizes in its local header, and a data descriptor with its signature.
inline ZipPiece with_sizes_after_the_data(ZipPiece piece) {
  const uint32_t crc = zip_field(piece.local, 14, 4), csize = zip_field(piece.local, 18, 4),
                 usize = zip_field(piece.local, 22, 4);
  put_zip_field(piece.local, 6, zip_field(piece.local, 6, 2) | 8, 2);
  put_zip_field(piece.central, 8, zip_field(piece.central, 8, 2) | 8, 2);
  for (size_t at : {14, 18, 22}) put_zip_field(piece.local, at, 0, 4);
  std::string descriptor("PK\x07\x08", 4);
  descriptor.append(12, '\0');
  put_zip_field(descriptor, 4, crc, 4);
  put_zip_field(descriptor, 8, csize, 4);
  put_zip_field(descriptor, 12, usize, 4);
  piece.local += descriptor;
  return piece;
}

// How an entry listed is read.
enum class Read {
  kWhole,    // its bytes are those of its file
  kDamaged,  // it opens with what could be decoded, as damaged
  kNot,      // it does not open
};

struct LayoutSample {
  std::string what;
  std::filesystem::path path;
  bool damaged;
  // The entries listed, in their order; how each is read, and the file
  // whose bytes one read whole holds.
  std::vector<std::string> names;
  std::vector<Read> read;
  std::vector<std::filesystem::path> files;
  bool eicar_read;  // "eicar.com", the test file, is read whole
};

// In `dir`, "a.txt", "b.txt", "c.txt", "u.txt", "bogus.txt" and
// "streamed.txt" (lines of text) and "eicar.com" (`eicar`), and the
// archives of the layouts below, each once with the test file in each
// entry that is read (in place of the clean entry there) and once, the same
// layout with what disagrees left out, sound, the test file in its first
// entry.  The described entries are deflated, with data descriptors in one
// of the three kinds of neighbours; the undescribed entries are written as
// their neighbours (their sizes follow their data beside data
// descriptors).  Empty when zip fails.
inline std::vector<LayoutSample> make_layout_samples(const std::filesystem::path& dir, const std::string& eicar) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a clean entry of text\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "u.txt", "bogus.txt", "streamed.txt"})
    std::ofstream(dir / name, std::ios::binary) << name << ": " << text;
  std::ofstream(dir / "eicar.com", std::ios::binary) << eicar;
  std::map<std::string, ZipPiece> made;
  bool failed = false;
  // The entry of `name` as zip writes it alone: deflated, or stored, with
  // a data descriptor or without.
  auto piece = [&](const std::string& name, bool stored, bool descriptor) {
    const std::string options = std::string(stored ? "-0" : "-9") + (descriptor ? " -fd" : "");
    const std::string key = name + " " + options;
    if (!made.count(key)) {
      const fs::path zip = dir / "piece.zip";
      std::string said;
      fs::remove(zip);
      if (run("cd " + quote(dir.string()) + " && zip -q " + options + " piece.zip " + quote(name), &said) != 0)
        failed = true;
      made[key] = zip_piece(slurp(zip));
      if (made[key].local.empty()) failed = true;
    }
    return made[key];
  };
  // What stands in a layout's slots.
  enum Slot {
    kEntry,        // a described entry
    kUndescribed,  // a local entry that no record describes
    kSmaller,      // a described entry whose local header gives a smaller packed size
    kLarger,       // ... a larger one
    kHuge,         // ... one over 2 GiB larger
    kSignature4,   // "PK\3\4" alone
    kSignature8,   // "PK\3\4" and four bytes of a header
    kBogus,        // an undescribed stored entry whose header claims more than the file holds
    kStreamed,     // an undescribed stored entry whose sizes follow its data, none in its header
  };
  struct Layout {
    const char* what;
    std::vector<Slot> slots;
  };
  const Layout layouts[] = {
      {"an undescribed entry in front", {kUndescribed, kEntry, kEntry}},
      {"an undescribed entry between", {kEntry, kUndescribed, kEntry}},
      {"an undescribed entry behind", {kEntry, kEntry, kUndescribed}},
      {"a lone local signature of 4 bytes between", {kEntry, kSignature4, kEntry}},
      {"a lone local signature of 8 bytes between", {kEntry, kSignature8, kEntry}},
      {"an undescribed header claiming more than the file holds, in front of a described one",
       {kEntry, kBogus, kEntry}},
      {"a described local header with a smaller packed size", {kSmaller, kEntry, kEntry}},
      {"a described local header with a larger packed size", {kEntry, kLarger, kEntry}},
      {"a described local header with a packed size over 2 GiB larger", {kHuge, kEntry, kEntry}},
      {"a stored undescribed entry whose sizes follow its data", {kEntry, kStreamed, kEntry}},
  };
  struct Neighbours {
    const char* what;
    bool descriptors;
    std::string between;
  };
  const Neighbours kinds[] = {{"beside plain entries", false, ""},
                              {"beside entries with data descriptors", true, ""},
                              {"with zero bytes between the entries", false, std::string(3, '\0')}};
  auto reads = [](Slot s) {
    return s == kEntry || s == kUndescribed || s == kSmaller || s == kLarger || s == kHuge;
  };
  std::vector<LayoutSample> samples;
  int file = 0;
  for (const Layout& layout : layouts) {
    for (const Neighbours& n : kinds) {
      // Each entry that is read holds the test file once; -1: the sound
      // layout, the test file in its first entry.
      std::vector<int> positions;
      for (size_t i = 0; i < layout.slots.size(); ++i)
        if (reads(layout.slots[i])) positions.push_back(static_cast<int>(i));
      positions.push_back(-1);
      for (const int eicar_at : positions) {
        const bool sound = eicar_at < 0;
        LayoutSample s;
        s.what = std::string(layout.what) + ", " + n.what +
                 (sound ? ", without it" : ", the test file in entry " + std::to_string(eicar_at + 1));
        s.damaged = !sound;
        s.eicar_read = false;
        std::vector<ZipItem> items;
        const char* clean[] = {"a.txt", "b.txt", "c.txt"};
        size_t next_clean = 0;
        bool first = true;
        for (size_t i = 0; i < layout.slots.size(); ++i) {
          Slot slot = layout.slots[i];
          if (sound && slot != kEntry && slot != kSmaller && slot != kLarger && slot != kHuge) continue;
          if (sound) slot = kEntry;
          if (!first && !n.between.empty()) items.push_back({ZipItem::kBytes, {}, n.between});
          first = false;
          const bool holds_eicar = sound ? s.names.empty() : static_cast<int>(i) == eicar_at;
          std::string name;
          switch (slot) {
            case kEntry:
            case kSmaller:
            case kLarger:
            case kHuge:
              name = holds_eicar ? "eicar.com" : clean[next_clean++];
              break;
            case kUndescribed:
              name = holds_eicar ? "eicar.com" : "u.txt";
              break;
            case kBogus:
              name = "bogus.txt";
              break;
            case kStreamed:
              name = "streamed.txt";
              break;
            case kSignature4:
            case kSignature8:
              break;
          }
          switch (slot) {
            case kEntry:
              items.push_back({ZipItem::kDescribed, piece(name, false, n.descriptors), {}});
              break;
            case kUndescribed:
              items.push_back({ZipItem::kUndescribed, piece(name, false, n.descriptors), {}});
              break;
            case kSmaller:
            case kLarger:
            case kHuge: {
              const ZipPiece p = piece(name, false, false);
              const uint32_t size = zip_field(p.local, 18, 4);
              const uint32_t wrong = slot == kSmaller ? size / 2 : slot == kLarger ? size + 10 : size + 0x80000010u;
              items.push_back({ZipItem::kDescribed, with_local_packed_size(p, wrong), {}});
              break;
            }
            case kSignature4:
              items.push_back({ZipItem::kBytes, {}, std::string("PK\x03\x04", 4)});
              break;
            case kSignature8:
              items.push_back({ZipItem::kBytes, {}, std::string("PK\x03\x04\x14\x00\x00\x00", 8)});
              break;
            case kBogus:
              items.push_back(
                  {ZipItem::kUndescribed, with_local_packed_size(piece(name, true, false), 0x7FFFFFF0u), {}});
              break;
            case kStreamed:
              items.push_back({ZipItem::kUndescribed, with_sizes_after_the_data(piece(name, true, false)), {}});
              break;
          }
          if (name.empty()) continue;
          // An undescribed entry that claims more than the file holds ends
          // at the next local header, damaged; one whose sizes follow its
          // data ends at its data descriptor where that stands right in
          // front of the next header, else at the header, damaged.
          const Read read = slot == kBogus || (slot == kStreamed && !n.between.empty()) ? Read::kDamaged : Read::kWhole;
          s.names.push_back(name);
          s.read.push_back(read);
          s.files.push_back(dir / name);
          if (holds_eicar && read == Read::kWhole) s.eicar_read = true;
          if (slot == kSmaller || slot == kLarger || slot == kHuge) {
            // Its local header's reading behind it: a part of the stream,
            // or one that runs into the next entry and ends there; both
            // damaged.
            s.names.push_back(name);
            s.read.push_back(Read::kDamaged);
            s.files.push_back(dir / name);
          }
        }
        if (failed) return {};
        s.path = dir / ("layout-" + std::to_string(++file) + ".zip");
        std::ofstream(s.path, std::ios::binary) << zip_of(items);
        samples.push_back(std::move(s));
      }
    }
  }
  return samples;
}

}  // namespace vxtest
