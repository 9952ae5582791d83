// vxmtool list ARCHIVE: the entries that the archive readers see, one
// "name<TAB>size" line each, names escaped by printable().  A reader that
// marks the archive damaged gets a line on standard error and exit status 1:
// the list is then what came before the damage.  Also holds the archive
// helpers that extract and rebuild share.
#include <cstdio>
#include <string>
#include <vector>

#include "framework/miniarchiver.h"
#include "vxmtool.h"

namespace vxmtool::arch {

struct EntryInfo {
  uint64_t id = 0;
  std::string name;
  uint64_t size = 0;
};

// Opens ARCHIVE and finds the reader that accepts it.  Returns 0, or prints
// the failure and returns 2.
int open_archive(Context& ctx, const std::string& path, vx::hOBJ* file, vx::hOBJ* reader) {
  *file = *reader = nullptr;
  vx::rc_t r = open_input(ctx, path, file);
  if (vx::failed(r)) {
    print_error(printable(path), r);
    return 2;
  }
  r = ctx.kernel().detect(*file, vx::IID_MINIARCHIVER, reader);
  if (vx::failed(r) || !*reader) {
    print_error(printable(path) + ": no archive reader accepts it", r);
    ctx.kernel().close(*file);
    *file = nullptr;
    return 2;
  }
  return 0;
}

// Whether the reader marks the archive damaged (PROP_ARCHIVE_DAMAGED).  Asked
// right after the reader is made, before any entry is opened: an entry
// opened later may set the mark for its own damage.
bool archive_damaged(vx::hOBJ reader) {
  uint32_t damaged = 0, got = 0;
  return vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ARCHIVE_DAMAGED, &damaged, 4)) && got == 4 &&
         damaged != 0;
}

void print_archive_damaged(const std::string& path) {
  print_error(printable(path) + ": the archive is damaged; entries after the damage are missing");
}

// The reader's entries with their names and sizes.
vx::rc_t list_entries(vx::hOBJ reader, std::vector<EntryInfo>* out) {
  out->clear();
  vx::archiver::Reset(reader);
  uint64_t prev = 0;
  for (;;) {
    uint64_t id = 0;
    vx::rc_t r = vx::archiver::Next(reader, &id, prev);
    if (r == vx::RC_END_OF_LIST) return vx::RC_OK;
    if (vx::failed(r)) return r;
    if (id <= prev) return vx::RC_CORRUPT_DATA;  // a reader that does not move on
    EntryInfo e;
    e.id = id;
    char name[4096] = {};
    uint32_t got = 0;
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    r = vx::GetProperty(reader, &got, vx::PROP_FULL_NAME, name, sizeof name - 1);
    if (vx::succeeded(r)) e.name.assign(name, strnlen(name, sizeof name - 1));
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, id);
    uint64_t size = 0;
    if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_SIZE, &size, 8))) e.size = size;
    out->push_back(std::move(e));
    prev = id;
  }
}

}  // namespace vxmtool::arch

namespace {

int run_list(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    vxmtool::print_error("usage: vxmtool list ARCHIVE");
    return 2;
  }
  vx::hOBJ file = nullptr, reader = nullptr;
  if (int s = vxmtool::arch::open_archive(ctx, args[0], &file, &reader)) return s;
  bool damaged = vxmtool::arch::archive_damaged(reader);
  std::vector<vxmtool::arch::EntryInfo> entries;
  vx::rc_t r = vxmtool::arch::list_entries(reader, &entries);
  for (const auto& e : entries)
    std::printf("%s\t%llu\n", vxmtool::printable(e.name).c_str(), static_cast<unsigned long long>(e.size));
  ctx.kernel().close(file);
  if (vx::failed(r)) {
    vxmtool::print_error(vxmtool::printable(args[0]), r);
    return 1;
  }
  if (damaged) {
    vxmtool::arch::print_archive_damaged(args[0]);
    return 1;
  }
  return 0;
}

}  // namespace

VXMTOOL_COMMAND("list", "ARCHIVE", "list the entries of an archive", &run_list);
