// Sets of cabinets and of ARJ volumes whose test file lies whole, packed, in
// a later member, and the changes their files undergo after a scanner read
// them while it goes on scanning: the first file replaced (by a stand-alone
// archive, by a text, by the first member of another set), removed, renamed
// away or swapped for a link to a stand-alone archive; a middle member
// replaced by a stand-alone archive, the first unchanged.  A scanner that
// scans a set's members, sees one such change, and scans them again from
// the last must find the test file in the second pass: what it remembers
// of the set answers only for files that still stand.  The tests of the
// engine asked twice and of one vxscan run share the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vxtest/cab_build.h"
#include "vxtest/command.h"
#include "vxtest/file_bytes.h"

namespace vxtest::set_changes {

using Bytes = std::vector<uint8_t>;

struct Set {
  const char* format = "";
  std::map<std::string, Bytes> files;  // name, bytes
  std::vector<std::string> members;    // the names, in set order
  std::string test_entry;              // the test file's entry
  size_t middle = 1;                   // a member between the first and the test file's
  Bytes alone;                         // a stand-alone clean archive of the format
  Bytes other_first;                   // the first member of another set
};

enum class Kind { kAlone, kText, kOtherFirst, kRemoved, kRenamed, kLink };

struct Change {
  const char* label;
  bool middle;  // the middle member, else the first
  Kind kind;
};

inline const Change kChanges[] = {
    {"the first file replaced by a stand-alone archive", false, Kind::kAlone},
    {"the first file replaced by a text", false, Kind::kText},
    {"the first file replaced by another set's first member", false, Kind::kOtherFirst},
    {"the first file removed", false, Kind::kRemoved},
    {"the first file renamed away", false, Kind::kRenamed},
    {"the first file swapped for a link to a stand-alone archive", false, Kind::kLink},
    {"a middle member replaced by a stand-alone archive", true, Kind::kAlone},
};

namespace detail {

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The test file with text after it, so that it packs: no member's own
// bytes hold it.
inline std::string packed_test_file() {
  std::string text = cabinet::eicar() + "\n";
  for (int k = 0; k < 100; ++k) text += "the test file, padded with text that packs well\n";
  return text;
}

// Three MSZIP cabinets chained by their names, the test file in the third.
inline bool make_cabinets(const std::filesystem::path& work, Set* s) {
  using namespace cabinet;
  Layout first, second, third, alone, other;
  if (!gcab_mszip(work, {{"a.txt", "the first member's file\n"}}, &first) ||
      !gcab_mszip(work, {{"b.txt", "the second member's file\n"}}, &second) ||
      !gcab_mszip(work, {{"eicar.com", packed_test_file()}}, &third) ||
      !gcab_mszip(work, {{"alone.txt", "a cabinet of its own\n"}}, &alone) ||
      !gcab_mszip(work, {{"o.txt", "another set's first member\n"}}, &other))
    return false;
  s->format = "cabinet";
  s->members = {"set-1.cab", "set-2.cab", "set-3.cab"};
  s->test_entry = "eicar.com";
  for (auto& [name, bytes] : chained({first, second, third}, s->members)) s->files[name] = bytes;
  s->alone = write_layout(alone);
  s->other_first = chained({other, other}, {"set-1.cab", "other-2.cab"}).front().second;
  return true;
}

// `files` (name, content) packed by `arj a -m1 -v12k` into `name` in a
// fresh directory `dir`; the volumes, by name.
inline std::map<std::string, Bytes> arj_volumes(const std::filesystem::path& dir, const std::string& name,
                                                const std::vector<std::pair<std::string, std::string>>& files) {
  std::string names;
  for (const auto& [file, content] : files) {
    write_file(dir / file, bytes_of(content));
    names += " " + quote(file);
  }
  std::map<std::string, Bytes> out;
  if (run("cd " + quote(dir.string()) + " && arj a -m1 -v12k -y " + quote(name) + names).status != 0) return out;
  for (const auto& [file, content] : files) std::filesystem::remove(dir / file);
  for (const auto& f : std::filesystem::directory_iterator(dir))
    out[f.path().filename().string()] = read_file(f.path());
  return out;
}

// Five volumes: noise across the first three, the test file whole in the
// third (vol.a02), noise again to the fifth.
inline bool make_arj(const std::filesystem::path& work, Set* s) {
  s->format = "ARJ";
  s->files = arj_volumes(work / "arj-set", "vol.arj",
                         {{"a.bin", noise(30000, 1)}, {"e.txt", packed_test_file()}, {"c.bin", noise(15000, 2)}});
  s->members = {"vol.arj", "vol.a01", "vol.a02", "vol.a03", "vol.a04"};
  s->test_entry = "e.txt";
  for (const std::string& m : s->members)
    if (!s->files.count(m)) return false;
  if (s->files.size() != s->members.size()) return false;
  // e.txt lies whole in vol.a02: its line of the listing there ends with
  // its method, no mark of a part ("<", ">", "*") after it.
  const Outcome listed = run("cd " + quote((work / "arj-set").string()) + " && arj l vol.a02");
  const size_t at = listed.out.find("\ne.txt ");
  if (at == std::string::npos) return false;
  std::string line = listed.out.substr(at + 1, listed.out.find('\n', at + 1) - at - 1);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty() || line.back() < '0' || line.back() > '9') return false;
  const auto alone = arj_volumes(work / "arj-alone", "alone.arj", {{"alone.txt", "an archive of its own\n"}});
  const auto other = arj_volumes(work / "arj-other", "other.arj", {{"o.bin", noise(20000, 3)}});
  if (alone.size() != 1 || !other.count("other.arj") || other.size() < 2) return false;
  s->alone = alone.begin()->second;
  s->other_first = other.at("other.arj");
  return true;
}

}  // namespace detail

// The sets, made in `work` with gcab and arj; none when either fails.
inline std::vector<Set> make_sets(const std::filesystem::path& work) {
  Set cab, arj;
  if (!detail::make_cabinets(work, &cab) || !detail::make_arj(work, &arj)) return {};
  return {cab, arj};
}

// Writes set `s` into `dir`.
inline void write_set(const Set& s, const std::filesystem::path& dir) {
  for (const auto& [name, bytes] : s.files) write_file(dir / name, bytes);
}

// Makes change `c` to set `s` as written into `dir`; the link of kLink
// points at a file written into `elsewhere`.
inline void apply(const Set& s, const Change& c, const std::filesystem::path& dir,
                  const std::filesystem::path& elsewhere) {
  const std::filesystem::path member = dir / s.members[c.middle ? s.middle : 0];
  switch (c.kind) {
    case Kind::kAlone:
      write_file(member, s.alone);
      break;
    case Kind::kText:
      write_file(member, detail::bytes_of("not an archive any more\n"));
      break;
    case Kind::kOtherFirst:
      write_file(member, s.other_first);
      break;
    case Kind::kRemoved:
      std::filesystem::remove(member);
      break;
    case Kind::kRenamed:
      std::filesystem::rename(member, member.string() + ".old");
      break;
    case Kind::kLink: {
      const std::filesystem::path target = elsewhere / (member.filename().string() + ".alone");
      write_file(target, s.alone);
      std::filesystem::remove(member);
      std::filesystem::create_symlink(target, member);
      break;
    }
  }
}

}  // namespace vxtest::set_changes
