// ZIP archives whose local entries the central directory does not all
// describe: local entries in front of the entries it names, between them and
// behind them, and local headers that are not the ones their records
// describe.  A reader that walks the local headers (as one that reads from a
// pipe does) reads entries there that the directory does not name.  Made
// from archives of Debian's zip, for the tests that show that such entries
// are read and the archive is damaged; and the edits that leave a sound
// archive sound (its records in another order, bytes that are no local
// header between its entries).
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/zip_end.h"

namespace vxtest {

// The archive that zip makes afresh in `dir` as `name`.zip of `members`
// (files in `dir`) with `options`; empty when zip fails.
inline std::string zip_made(const std::filesystem::path& dir, const std::string& name, const std::string& options,
                            const std::string& members) {
  const std::filesystem::path out = dir / (name + ".zip");
  std::string said;
  if (run("cd " + quote(dir.string()) + " && rm -f " + quote(out.string()) + " && zip -q " + options + " " +
              quote(out.string()) + " " + members,
          &said) != 0)
    return {};
  return slurp(out);
}

// The offset of `zip`'s directory and those of its central records, `zip`
// ending in an end record without comment; none when it does not.
struct ZipDirectory {
  size_t at = 0;
  std::vector<size_t> records;
};
inline ZipDirectory zip_directory(const std::string& zip) {
  ZipDirectory d;
  if (!ends_in_end_record(zip)) return d;
  const size_t end = zip.size() - 22;
  d.at = zip_field(zip, end + 16, 4);
  for (size_t p = d.at, n = zip_field(zip, end + 10, 2); d.records.size() < n && p + 46 <= end;
       p += 46 + zip_field(zip, p + 28, 2) + zip_field(zip, p + 30, 2) + zip_field(zip, p + 32, 2))
    d.records.push_back(p);
  return d;
}

// The local header offset in `zip`'s central record at `record`.
inline size_t zip_local_offset(const std::string& zip, size_t record) { return zip_field(zip, record + 42, 4); }

// The local entries of `zip`: the bytes in front of its directory.
inline std::string zip_local_entries(const std::string& zip) { return zip.substr(0, zip_directory(zip).at); }

// `zip` with `bytes` put in at `at`, at or in front of its directory: the
// local header offsets at or behind `at`, and the directory's, move with
// them.  Empty when `zip` does not end in an end record without comment.
inline std::string with_bytes_inserted(std::string zip, size_t at, const std::string& bytes) {
  const ZipDirectory d = zip_directory(zip);
  if (d.at == 0 && d.records.empty()) return {};
  const uint32_t by = static_cast<uint32_t>(bytes.size());
  for (size_t r : d.records)
    if (zip_local_offset(zip, r) >= at)
      put_zip_field(zip, r + 42, static_cast<uint32_t>(zip_local_offset(zip, r)) + by, 4);
  put_zip_field(zip, zip.size() - 22 + 16, static_cast<uint32_t>(d.at) + by, 4);
  return zip.insert(at, bytes);
}

// `zip` with one more central record, behind the others: that of a
// directory named `name` (size 0, stored) whose local header is at `local`.
inline std::string with_directory_record(std::string zip, const std::string& name, uint32_t local) {
  if (!ends_in_end_record(zip)) return {};
  std::string record("PK\x01\x02", 4);
  record.append(42, '\0');
  put_zip_field(record, 4, 20, 2);       // made by
  put_zip_field(record, 6, 20, 2);       // needed to extract
  put_zip_field(record, 14, 0x1421, 2);  // date
  put_zip_field(record, 28, static_cast<uint32_t>(name.size()), 2);
  put_zip_field(record, 38, 0x10, 4);  // the DOS directory attribute
  put_zip_field(record, 42, local, 4);
  record += name;
  const size_t end = zip.size() - 22;
  const uint32_t count = zip_field(zip, end + 10, 2) + 1;
  put_zip_field(zip, end + 8, count, 2);
  put_zip_field(zip, end + 10, count, 2);
  put_zip_field(zip, end + 12, zip_field(zip, end + 12, 4) + static_cast<uint32_t>(record.size()), 4);
  return zip.insert(end, record);
}

// `zip` with its central records in the reverse order.
inline std::string with_records_reversed(const std::string& zip) {
  const ZipDirectory d = zip_directory(zip);
  if (d.records.empty()) return {};
  const size_t end = zip.size() - 22;
  std::string out = zip.substr(0, d.at);
  for (size_t i = d.records.size(); i-- > 0;)
    out += zip.substr(d.records[i], (i + 1 < d.records.size() ? d.records[i + 1] : end) - d.records[i]);
  return out + zip.substr(end);
}

// `zip` whose local header at `local` gives `size` as its packed and
// unpacked size and `crc` as its CRC-32, as if its entry ended there.
inline std::string with_local_size(std::string zip, size_t local, uint32_t size, uint32_t crc) {
  put_zip_field(zip, local + 14, crc, 4);
  put_zip_field(zip, local + 18, size, 4);
  put_zip_field(zip, local + 22, size, 4);
  return zip;
}

// A local header of no name and no data whose extra field, `extra` bytes of
// zeros, pads the archive.
inline std::string padding_header(uint16_t extra) {
  std::string h("PK\x03\x04", 4);
  h.append(26, '\0');
  put_zip_field(h, 4, 10, 2);
  put_zip_field(h, 28, extra, 2);
  return h + std::string(extra, '\0');
}

// `count` local headers of `name`, stored, each claiming `claim` bytes
// packed and unpacked and followed by none: where no record describes
// them, each is an entry of its own that ends, damaged, at the next.
inline std::string bare_local_headers(size_t count, const std::string& name, uint32_t claim) {
  std::string h("PK\x03\x04", 4);
  h.append(26, '\0');
  put_zip_field(h, 4, 10, 2);
  put_zip_field(h, 18, claim, 4);
  put_zip_field(h, 22, claim, 4);
  put_zip_field(h, 26, static_cast<uint32_t>(name.size()), 2);
  h += name;
  std::string out;
  out.reserve(count * h.size());
  for (size_t i = 0; i < count; ++i) out += h;
  return out;
}

// A signing block as it stands in front of the directory of a signed
// application package: its size, one pair of an id and a value, its size
// again and its magic.
inline std::string signing_block() {
  const std::string value(600, '\x5a');
  std::string pair(12, '\0');
  put_zip_field(pair, 0, static_cast<uint32_t>(4 + value.size()), 4);
  put_zip_field(pair, 8, 0x7109871a, 4);
  pair += value;
  std::string size(8, '\0');
  put_zip_field(size, 0, static_cast<uint32_t>(pair.size() + 8 + 16), 4);
  return size + pair + size + "APK Sig Block 42";
}

struct UndescribedSample {
  std::string what;
  std::filesystem::path path;
  // The entries that a walk of the local headers from the start lists, in
  // their order, and the files whose bytes they hold.
  std::vector<std::string> names;
  std::vector<std::filesystem::path> files;
  bool eicar_listed;  // "eicar.com", the test file, is among them
  // The entry (1-based; 0: none) whose record and local header disagree
  // and that ends at the next local header read: it gives, damaged, the
  // first bytes of its file.
  size_t cut = 0;
};

// In `dir`, "eicar.com" (`eicar`, which zip deflates when it is long enough)
// and three lines of text, "a.txt", "b.txt" and "c.txt", and archives that
// hold "eicar.com" in local entries that the directory does not describe,
// all made from archives of zip:
// - the local entries of an archive of one or two entries, stored and
//   deflated, in front of an archive of "b.txt" and "c.txt" whose offsets
//   count from the file's start (zip -A);
// - that of one deflated entry so, with a directory record "x/" that names
//   the start, where the local header of "eicar.com" stands;
// - the local entry of "eicar.com" between "b.txt" and "c.txt", behind
//   "c.txt", and behind three zero bytes between them (a reader that
//   searches for the next header past other bytes finds it);
// - the local entry of "eicar.com" inside the data of a stored entry whose
//   local header gives the size of the data in front of it (that entry is
//   listed as its record gives it and as its local header does).
// Empty when zip fails.
inline std::vector<UndescribedSample> make_undescribed_samples(const std::filesystem::path& dir,
                                                               const std::string& eicar) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string lead = "a short text in front of the entry\n";
  std::ofstream(dir / "a.txt", std::ios::binary) << "the first line of text\n";
  std::ofstream(dir / "b.txt", std::ios::binary) << "the second line of text\n";
  std::ofstream(dir / "c.txt", std::ios::binary) << "the third line of text\n";
  std::ofstream(dir / "eicar.com", std::ios::binary) << eicar;
  auto zip = [&](const std::string& name, const std::string& options, const std::string& members) {
    return zip_made(dir, name, options, members);
  };
  const std::string clean = zip("clean", "-9", "b.txt c.txt");
  const ZipDirectory cd = zip_directory(clean);
  if (cd.records.size() != 2) return {};
  const size_t second = zip_local_offset(clean, cd.records[1]);
  const std::string one_deflated = zip_local_entries(zip("one-deflated", "-9", "eicar.com"));
  if (one_deflated.empty()) return {};
  struct Front {
    const char* name;
    const char* options;
    const char* members;
    std::vector<std::string> names;
  };
  const Front fronts[] = {{"one-stored", "-0", "eicar.com", {"eicar.com"}},
                          {"one-deflated", "-9", "eicar.com", {"eicar.com"}},
                          {"two-stored", "-0", "a.txt eicar.com", {"a.txt", "eicar.com"}},
                          {"two-deflated", "-9", "eicar.com a.txt", {"eicar.com", "a.txt"}}};
  std::vector<UndescribedSample> samples;
  // `files`: whose bytes the entries hold, where not those of their names.
  auto add = [&](const std::string& file, const std::string& what, const std::string& data,
                 std::vector<std::string> names, std::vector<fs::path> files = {}) {
    if (data.empty()) return false;
    const fs::path path = dir / (file + ".zip");
    std::ofstream(path, std::ios::binary) << data;
    if (files.empty())
      for (const std::string& name : names) files.push_back(dir / name);
    const bool eicar_listed = std::find(names.begin(), names.end(), "eicar.com") != names.end();
    samples.push_back({what, path, std::move(names), std::move(files), eicar_listed});
    return true;
  };
  for (const Front& f : fronts) {
    const std::string front = zip_local_entries(zip(f.name, f.options, f.members));
    if (front.empty()) return {};
    // zip -A counts the offsets from the file's start, past the entries in
    // front that it does not know.
    const fs::path joined = dir / (std::string(f.name) + "-in-front.zip");
    std::ofstream(joined, std::ios::binary) << front + clean;
    std::string said;
    if (run("zip -q -A " + quote(joined.string()), &said) != 0) return {};
    std::vector<std::string> names = f.names;
    names.insert(names.end(), {"b.txt", "c.txt"});
    if (!add(std::string(f.name) + "-in-front", std::string(f.name) + " entries in front", slurp(joined), names))
      return {};
  }
  const std::string in_front = slurp(dir / "one-deflated-in-front.zip");
  if (!add("directory-names-the-start", "a directory record that names the start",
           with_directory_record(in_front, "x/", 0), {"eicar.com", "b.txt", "c.txt"}) ||
      !add("between", "a local entry between two entries", with_bytes_inserted(clean, second, one_deflated),
           {"b.txt", "eicar.com", "c.txt"}) ||
      !add("behind", "a local entry behind the last entry", with_bytes_inserted(clean, cd.at, one_deflated),
           {"b.txt", "c.txt", "eicar.com"}) ||
      !add("behind-zeros", "a local entry behind zero bytes between two entries",
           with_bytes_inserted(clean, second, std::string(3, '\0') + one_deflated), {"b.txt", "eicar.com", "c.txt"}))
    return {};
  // "lead.bin", stored, holds the local entry of "eicar.com" behind a line
  // of text; its local header says that the line is all, with the line's
  // CRC-32 (that of "lead.txt", which holds the line alone), and its record
  // that the whole is its: it is listed as either gives it, as its record
  // gives it up to the local header of "eicar.com", which is read.
  std::ofstream(dir / "lead.txt", std::ios::binary) << lead;
  std::ofstream(dir / "lead.bin", std::ios::binary) << lead + one_deflated;
  const std::string line = zip("lead", "-0", "lead.txt");
  const std::string hiding = zip("hiding", "-0", "lead.bin c.txt");
  if (line.size() < 30 || hiding.empty() ||
      !add("inside-by-its-local-size", "a local entry where an entry's local size ends inside its data",
           with_local_size(hiding, 0, static_cast<uint32_t>(lead.size()), zip_field(line, 14, 4)),
           {"lead.bin", "lead.bin", "eicar.com", "c.txt"},
           {dir / "lead.bin", dir / "lead.txt", dir / "eicar.com", dir / "c.txt"}))
    return {};
  samples.back().cut = 1;
  return samples;
}

}  // namespace vxtest
