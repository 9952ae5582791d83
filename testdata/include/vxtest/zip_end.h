// ZIP archives whose end record the reader must weigh: local entries in
// front of the end record of an empty directory, archives whose comment
// holds what looks like an end record or a whole archive, and sound
// archives whose end record lies far from the end of the file.  Made from
// archives of Debian's zip and bsdtar, for the tests that show that entries
// in front of such a record are read, that a file a reader of the last end
// record reads otherwise is damaged, and that a sound archive is not taken
// for a damaged one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vxtest/command.h"

namespace vxtest {

// The `bytes`-byte little-endian field of `zip` at `at`.
inline uint32_t zip_field(const std::string& zip, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(zip[at + static_cast<size_t>(i)]);
  return v;
}

inline void put_zip_field(std::string& zip, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) zip[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Whether `zip` ends in an end record without comment.
inline bool ends_in_end_record(const std::string& zip) {
  return zip.size() >= 22 && zip.compare(zip.size() - 22, 4, "PK\x05\x06") == 0 &&
         zip_field(zip, zip.size() - 2, 2) == 0;
}

// The end record of an empty directory at offset `at`, with `comment`.
inline std::string empty_directory_end(uint32_t at, const std::string& comment = {}) {
  std::string end("PK\x05\x06", 4);
  end.append(18, '\0');
  put_zip_field(end, 16, at, 4);
  put_zip_field(end, 20, static_cast<uint32_t>(comment.size()), 2);
  return end + comment;
}

// `zip`, whose end record has no comment, with `comment` as its archive
// comment.  Empty when `zip` does not end so.
inline std::string with_zip_comment(std::string zip, const std::string& comment) {
  if (!ends_in_end_record(zip)) return {};
  put_zip_field(zip, zip.size() - 2, static_cast<uint32_t>(comment.size()), 2);
  return zip + comment;
}

// The local entries of `zip` (whose end record has no comment), the bytes in
// front of its directory, followed by the end record of an empty directory
// that starts where the record stands, with `comment`.  Empty when `zip`
// does not end in an end record without comment.
inline std::string with_empty_directory_end(const std::string& zip, const std::string& comment = {}) {
  if (!ends_in_end_record(zip)) return {};
  const uint32_t directory = zip_field(zip, zip.size() - 22 + 16, 4);
  return zip.substr(0, directory) + empty_directory_end(directory, comment);
}

struct EmptyEndSample {
  std::string what;
  std::filesystem::path path;
  std::filesystem::path made;  // the archive as zip made it, whose entries `path` holds
  bool descriptor;             // its entry's sizes follow the data
};

// In `dir`, "a.txt" (a line of text) and "eicar.com" (`last`), and archives
// of zip that hold them, the last entry "eicar.com": one and two entries,
// stored and deflated, and one entry whose sizes follow its data; each cut
// in front of its directory and followed by the end record of an empty
// directory at its own offset, with and without a comment (the one with a
// data descriptor without).  Empty when zip fails.
inline std::vector<EmptyEndSample> make_empty_end_samples(const std::filesystem::path& dir, const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt", std::ios::binary) << "a line of text in front of the test file\n";
  std::ofstream(dir / "eicar.com", std::ios::binary) << last;
  struct Made {
    const char* name;
    const char* options;
    const char* members;
  };
  const Made made[] = {{"one-stored", "-0", "eicar.com"},
                       {"two-stored", "-0", "a.txt eicar.com"},
                       {"one-deflated", "-9", "eicar.com"},
                       {"two-deflated", "-9", "a.txt eicar.com"},
                       {"descriptor", "-9 -fd", "eicar.com"}};
  std::vector<EmptyEndSample> samples;
  for (const Made& m : made) {
    const fs::path zip = dir / (std::string(m.name) + ".zip");
    std::string out;
    if (run("cd " + quote(dir.string()) + " && zip -q " + m.options + " " + quote(zip.string()) + " " + m.members,
            &out) != 0)
      return {};
    const bool descriptor = std::string(m.name) == "descriptor";
    for (const std::string comment : {"", "a comment of the archive"}) {
      if (descriptor && !comment.empty()) continue;
      const std::string data = with_empty_directory_end(slurp(zip), comment);
      if (data.empty()) return {};
      const std::string what = std::string(m.name) + (comment.empty() ? "" : " with a comment");
      const fs::path path =
          dir / (std::string(m.name) + (comment.empty() ? "-empty-end" : "-empty-end-comment") + ".zip");
      std::ofstream(path, std::ios::binary) << data;
      samples.push_back({what, path, zip, descriptor});
    }
  }
  return samples;
}

// `zip`, whose end record has no comment, with its offsets counted from
// `by` bytes in front of its first byte (the directory offset of its end
// record and the local header offset of each central record), as when it
// stands `by` bytes into a file.  Empty when `zip` does not end so or its
// directory is not where the end record says.
inline std::string with_offsets_moved(std::string zip, uint32_t by) {
  if (!ends_in_end_record(zip)) return {};
  const size_t end = zip.size() - 22;
  size_t p = zip_field(zip, end + 16, 4);
  for (uint32_t k = zip_field(zip, end + 10, 2); k > 0; --k) {
    if (p + 46 > end || zip_field(zip, p, 4) != 0x02014b50u) return {};
    put_zip_field(zip, p + 42, zip_field(zip, p + 42, 4) + by, 4);
    p += 46 + zip_field(zip, p + 28, 2) + zip_field(zip, p + 30, 2) + zip_field(zip, p + 32, 2);
  }
  put_zip_field(zip, end + 16, zip_field(zip, end + 16, 4) + by, 4);
  return zip;
}

// How the end record of the archive in a comment is changed.
enum class InnerEnd {
  kAsItIs,
  kSizeZero,     // directory size 0
  kSizePlus5,    // directory size 5 more than the truth
  kSizeMinus5,   // 5 fewer
  kSizePlus100,  // 100 more
  kCountOnly,    // one entry counted, directory size and offset 0
  kSizeOnly,     // no entry counted, the directory size as it is
};

struct CommentArchive {
  std::string what;
  std::string data;
  InnerEnd end;
  bool from_file_start;  // the inner archive's offsets count from the file's first byte
};

// `outer`, whose end record has no comment, with `inner` (whose end record
// has none either) as its comment: the inner archive's offsets counted from
// its own first byte and from the file's, and its end record changed in
// each way of InnerEnd.  A reader that takes the last end record of the
// file, or that follows an end record to its directory wherever it lies,
// reads the inner archive's entries.  Empty when either archive does not
// end in an end record without comment.
inline std::vector<CommentArchive> comment_archives(const std::string& outer, const std::string& inner) {
  if (!ends_in_end_record(outer) || !ends_in_end_record(inner)) return {};
  const struct {
    InnerEnd end;
    const char* what;
  } changes[] = {
      {InnerEnd::kAsItIs, "as it is"},
      {InnerEnd::kSizeZero, "directory size 0"},
      {InnerEnd::kSizePlus5, "directory size +5"},
      {InnerEnd::kSizeMinus5, "directory size -5"},
      {InnerEnd::kSizePlus100, "directory size +100"},
      {InnerEnd::kCountOnly, "one entry counted, directory size and offset 0"},
      {InnerEnd::kSizeOnly, "no entry counted, directory size as it is"},
  };
  std::vector<CommentArchive> out;
  for (const bool from_file_start : {false, true}) {
    std::string moved = inner;
    if (from_file_start) moved = with_offsets_moved(inner, static_cast<uint32_t>(outer.size()));
    if (moved.empty()) return {};
    const size_t end = moved.size() - 22;
    const uint32_t size = zip_field(moved, end + 12, 4);
    for (const auto& c : changes) {
      std::string comment = moved;
      switch (c.end) {
        case InnerEnd::kAsItIs:
          break;
        case InnerEnd::kSizeZero:
          put_zip_field(comment, end + 12, 0, 4);
          break;
        case InnerEnd::kSizePlus5:
          put_zip_field(comment, end + 12, size + 5, 4);
          break;
        case InnerEnd::kSizeMinus5:
          put_zip_field(comment, end + 12, size - 5, 4);
          break;
        case InnerEnd::kSizePlus100:
          put_zip_field(comment, end + 12, size + 100, 4);
          break;
        case InnerEnd::kCountOnly:
          put_zip_field(comment, end + 8, 1, 2);
          put_zip_field(comment, end + 10, 1, 2);
          put_zip_field(comment, end + 12, 0, 4);
          put_zip_field(comment, end + 16, 0, 4);
          break;
        case InnerEnd::kSizeOnly:
          put_zip_field(comment, end + 8, 0, 2);
          put_zip_field(comment, end + 10, 0, 2);
          break;
      }
      const std::string what = std::string("an archive in the comment, offsets from ") +
                               (from_file_start ? "the file's start, " : "its own start, ") + c.what;
      out.push_back({what, with_zip_comment(outer, comment), c.end, from_file_start});
    }
  }
  return out;
}

struct FarEndSample {
  std::string what;
  std::filesystem::path path;
  std::filesystem::path made;  // an archive of the same entries whose end record is the file's last bytes
};

// The distance from the end of `zip` to the end of its last end record, or
// SIZE_MAX when it has none.
inline size_t bytes_behind_end_record(const std::string& zip) {
  const size_t at = zip.rfind(std::string("PK\x05\x06", 4));
  if (at == std::string::npos || at + 22 > zip.size()) return SIZE_MAX;
  return zip.size() - at - 22;
}

// In `dir`, "a.txt" (a line of text) and "eicar.com" (`last`), and sound
// archives that hold them whose end record lies more than 4 074 bytes from
// the end of the file: bsdtar's, written to a pipe (zero bytes pad it to a
// multiple of 10 240 bytes; `last` is short enough that they are more than
// 4 074), and zip's whose entries' sizes follow their data (zip -fd, and
// zip writing to a pipe) with a comment of 4 075 and of 65 535 bytes.
// Empty when a writer fails or the padding is too short.
inline std::vector<FarEndSample> make_far_end_samples(const std::filesystem::path& dir, const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::ofstream(dir / "a.txt", std::ios::binary) << "a line of text in front of the test file\n";
  std::ofstream(dir / "eicar.com", std::ios::binary) << last;
  const std::string in = "cd " + quote(dir.string()) + " && ";
  std::string out;
  std::vector<FarEndSample> samples;
  const fs::path bsdtar = dir / "bsdtar-padded.zip";
  if (run(in + "bsdtar --format zip -cf - a.txt eicar.com | cat > " + quote(bsdtar.string()), &out) != 0) return {};
  const std::string padded = slurp(bsdtar);
  const size_t padding = bytes_behind_end_record(padded);
  if (padding == SIZE_MAX || padding <= 4074) return {};
  const fs::path unpadded = dir / "bsdtar-unpadded.zip";
  std::ofstream(unpadded, std::ios::binary) << padded.substr(0, padded.size() - padding);
  samples.push_back({"bsdtar's, padded with " + std::to_string(padding) + " zero bytes", bsdtar, unpadded});
  const fs::path fd = dir / "fd.zip", piped = dir / "pipe.zip";
  if (run(in + "zip -q -fd -9 " + quote(fd.string()) + " a.txt eicar.com", &out) != 0 ||
      run(in + "zip -q -9 - a.txt eicar.com | cat > " + quote(piped.string()), &out) != 0)
    return {};
  for (const auto& [what, made] : {std::pair{"zip -fd", fd}, std::pair{"zip to a pipe", piped}}) {
    for (const size_t length : {size_t{4075}, size_t{65535}}) {
      const std::string data = with_zip_comment(slurp(made), std::string(length, 'c'));
      if (data.empty()) return {};
      const fs::path path = dir / (made.stem().string() + "-comment-" + std::to_string(length) + ".zip");
      std::ofstream(path, std::ios::binary) << data;
      samples.push_back({std::string(what) + ", a comment of " + std::to_string(length) + " bytes", path, made});
    }
  }
  return samples;
}

}  // namespace vxtest
