// Entry names of archives made fit for a file system or a listing: one
// cleaner, whose rules differ by caller only where the callers' files and
// listings already differ (the named rule sets below).
//
// Every rule set makes a relative path of plain components: separators
// become '/', and empty, "." and ".." components are dropped, so the result
// never starts with '/', never climbs above its starting directory and
// never holds an empty component.  The result is never longer than the
// stored name; it may be empty (nothing usable was stored).
#pragma once

#include <string>
#include <string_view>

namespace vx {

struct EntryNameRules {
  // How a drive is recognised and dropped.
  enum class Drive {
    kLetterPrefix,  // "X:" at the very start, X a letter ("C:dir\x" -> "dir/x")
    kComponent,     // a first component of two characters ending in ':' ("C:/x" -> "x")
  };
  bool stop_at_nul;             // the name ends at its first NUL byte
  bool ff_separates;            // byte 0xFF separates directories too
  bool controls_to_underscore;  // bytes below 0x20 become '_' (else they are kept)
  Drive drive;
  bool base_only;  // only the last component is kept
};

// The names the LZH reader gives its entries: up to a NUL, with '\' and the
// 0xFF of level-2 paths as separators; other bytes are kept as stored.
inline constexpr EntryNameRules kArchiveEntryNames{true, true, false, EntryNameRules::Drive::kLetterPrefix, false};

// The paths vxmtool extracts to: control characters (NUL included) become
// '_', and a first "X:" component is dropped.
inline constexpr EntryNameRules kExtractPaths{false, false, true, EntryNameRules::Drive::kComponent, false};

// The file name of a volume or a set member named inside an archive: the
// last component only, so it stays in the directory of the first volume;
// no control characters.
inline constexpr EntryNameRules kBaseNames{true, false, true, EntryNameRules::Drive::kLetterPrefix, true};

std::string clean_entry_name(std::string_view stored, const EntryNameRules& rules);

}  // namespace vx
