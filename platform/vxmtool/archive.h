// The archive helpers that list, extract and rebuild share: opening an
// archive with the reader that accepts it, its damage mark, and its entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxmtool.h"

namespace vxmtool::arch {

// One entry as the reader lists it.
struct EntryInfo {
  vx::hOBJ reader = nullptr;  // that lists it
  uint64_t id = 0;
  std::string name;
  uint64_t size = 0;
};

// A file opened for reading its archives.
struct Archives {
  vx::hOBJ file = nullptr;
  // The reader that the kernel's detection finds for the file, then the
  // reader of another archive that it finds behind that one, if any.
  std::vector<vx::hOBJ> readers;
  // A reader marks its archive damaged (PROP_ARCHIVE_DAMAGED, asked right
  // after the readers are made, before any entry is opened: an entry opened
  // later may set the mark for its own damage), the file holds two
  // archives, or the reader was found behind a start that another reader
  // took and could not open.
  bool damaged = false;
};

// Opens ARCHIVE and finds the readers of its archives (a volume of a set
// opens the whole set).  Returns 0, or prints the failure and returns 2.
int open_archive(Context& ctx, const std::string& path, Archives* out);

// Whether the reader marks the archive damaged (PROP_ARCHIVE_DAMAGED).
bool archive_damaged(vx::hOBJ reader);

// "vxmtool: ARCHIVE: the archive is damaged" on standard error.
void print_archive_damaged(const std::string& path);

// The reader's entries with their names and sizes.
vx::rc_t list_entries(vx::hOBJ reader, std::vector<EntryInfo>* out);
// The entries of every archive, archive by archive.
vx::rc_t list_entries(const Archives& a, std::vector<EntryInfo>* out);

// Whether the reader reads the archive as a set of volumes (ARJ volumes,
// cabinet sets): an entry names the volume that holds it.
bool volume_set(vx::hOBJ reader, const std::vector<EntryInfo>& entries);

}  // namespace vxmtool::arch
