// The check that a reader of volume sets answers from what the process kept
// of a set (vx/set_memory.h) what a fresh reading answers: a set is read
// from one of its files, files may change, then each file opened in turn
// answers the file that holds the set's first entry, opening no other file
// where it is answered from memory, and then answers as the same file
// opened first in a directory of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxtest/entry_io.h"
#include "vxtest/file_opens.h"
#include "vxtest/files.h"

namespace vxtest {

struct SetRecallCase {
  using Files = std::map<std::string, std::vector<uint8_t>>;
  std::string label;
  Files files;
  std::string read_first;             // the file the set is read from first
  Files changed_after;                // written after that reading
  std::vector<std::string> opened;    // then, in this order
  std::set<std::string> from_memory;  // of them, those that answer without opening another file
};

// Opens a file as a scan opens it (the whole set asked for), hands the reader
// to its second argument, and closes both.
using WithReader = std::function<void(const std::filesystem::path&, const std::function<void(vx::hOBJ)>&)>;
// What a reader answers, all of it, as text whose first line is "first entry
// in NAME" (PROP_ENTRY_VOLUME_NAME of entry 1).
using SetAnswers = std::function<std::string(vx::hOBJ)>;

// Runs case `c` in directory `dir` (made here).
inline void check_set_recall(const std::filesystem::path& dir, const SetRecallCase& c, const WithReader& with_reader,
                             const SetAnswers& answers) {
  SCOPED_TRACE(c.label);
  for (const auto& [name, bytes] : c.files) write_file(dir / name, bytes);
  with_reader(dir / c.read_first, [&](vx::hOBJ reader) { answers(reader); });
  for (const auto& [name, bytes] : c.changed_after) write_file(dir / name, bytes);
  for (const std::string& name : c.opened) {
    SCOPED_TRACE(name);
    // The same files, the one opened first in a directory of its own.
    const std::filesystem::path alone = dir / ("alone-" + name);
    for (const auto& [file, bytes] : c.files)
      write_file(alone / file, c.changed_after.count(file) ? c.changed_after.at(file) : bytes);
    std::string fresh, later;
    with_reader(alone / name, [&](vx::hOBJ reader) { fresh = answers(reader); });
    FileOpens opens(dir);
    ASSERT_TRUE(opens.ok());
    std::string first;
    with_reader(dir / name, [&](vx::hOBJ reader) {
      vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, 1);
      first = prop_string(reader, vx::PROP_ENTRY_VOLUME_NAME);
      // The file itself is opened; the others only to read the set.
      const FileOpens::Counts asked = opens.take();
      EXPECT_EQ(asked.files == 1, c.from_memory.count(name) != 0) << asked.files << " files opened";
      later = answers(reader);
    });
    EXPECT_EQ(fresh.substr(0, fresh.find('\n')), "first entry in " + first);
    EXPECT_EQ(later, fresh);
  }
}

}  // namespace vxtest
