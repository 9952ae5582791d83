// The archive helpers that list, extract and rebuild share.
#include "archive.h"

#include <cstring>

#include "framework/miniarchiver.h"

namespace vxmtool::arch {

namespace {

// Whether the ZIP reader's detection takes `file`.  The ZIP reader refuses
// as unsupported exactly the archives that use ZIP64.
bool zip_reader_takes(Context& ctx, vx::hOBJ file) {
  for (const vxk::RegistrationInfo& r : ctx.kernel().registrations())
    if (r.iid == vx::IID_MINIARCHIVER && r.pid == vx::PID_CDIRCRATE && r.hooks.detect)
      return r.hooks.detect(file) == vx::RC_OK;
  return false;
}

// Whether a reader that took a file and could not open it answered so for
// damaged bytes (a header cut short or out of place, data that end too
// early), not for want of memory or a failed read.
bool damage(vx::rc_t r) { return r == vx::RC_FORMAT_ERROR || r == vx::RC_CORRUPT_DATA || r == vx::RC_OUTSIDE_OBJECT; }

}  // namespace

int open_archive(Context& ctx, const std::string& path, Archives* out) {
  *out = Archives{};
  vx::hOBJ* file = &out->file;
  vx::hOBJ reader_object = nullptr;
  vx::hOBJ* reader = &reader_object;
  vx::rc_t r = open_input(ctx, path, file);
  if (vx::failed(r)) {
    print_error(vxtools::printable(path) + ": " + open_failure(path, r));
    return 2;
  }
  // The reader is found the way the engine finds it: through the kernel's
  // detection, with what every caller asks of a reader.
  void* fn = nullptr;
  r = vx::ResolveImport(ctx.kernel().root(), &fn, vx::PID_KERNEL, vx::FID_DETECT_OBJECT, vx::PID_GENERIC);
  if (vx::succeeded(r) && fn) r = vx::archiver::open_reader(reinterpret_cast<vx::DetectObjectFn>(fn), *file, reader);
  if (vx::failed(r) || !*reader) {
    // The kernel's detection answers RC_NOT_THIS_FORMAT when no reader's
    // detection takes the file, else the failure of the last reader that
    // took it and could not open it.
    if (r == vx::RC_UNSUPPORTED && zip_reader_takes(ctx, *file))
      print_error(vxtools::printable(path), "ZIP64 is not supported", r);
    else if (damage(r)) print_error(vxtools::printable(path), "the archive is damaged and cannot be opened", r);
    else if (r == vx::RC_UNSUPPORTED)
      print_error(vxtools::printable(path), "the archive is damaged, or in a form its reader does not read", r);
    else if (vx::failed(r) && r != vx::RC_NOT_THIS_FORMAT)
      print_error(vxtools::printable(path) + ": the archive cannot be opened", r);
    else if (vx::failed(r)) print_error(vxtools::printable(path), "no archive reader accepts it", r);
    else print_error(vxtools::printable(path) + ": no archive reader accepts it");
    ctx.kernel().close(*file);
    *file = nullptr;
    return 2;
  }
  out->damaged = r == vx::archiver::RC_ARCHIVE_DAMAGED || archive_damaged(*reader);
  out->readers.push_back(*reader);
  vx::hOBJ behind = nullptr;
  fn = nullptr;
  if (vx::succeeded(vx::ResolveImport(ctx.kernel().root(), &fn, vx::PID_KERNEL, vx::FID_DETECT_BEHIND, vx::PID_GENERIC)) &&
      fn && vx::succeeded(vx::archiver::open_reader_behind(reinterpret_cast<vx::DetectBehindFn>(fn), *reader, &behind)) &&
      behind) {
    out->readers.push_back(behind);
    out->damaged = true;
  }
  return 0;
}

bool archive_damaged(vx::hOBJ reader) {
  uint32_t damaged = 0, got = 0;
  return vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ARCHIVE_DAMAGED, &damaged, 4)) && got == 4 &&
         damaged != 0;
}

void print_archive_damaged(const std::string& path) {
  // Whether entries are missing is not known here: the damage may lie after
  // the last entry (other bytes behind an LZH end mark) as well as before
  // entries that a reader cannot find.
  print_error(vxtools::printable(path) + ": the archive is damaged");
}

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
    e.reader = reader;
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

vx::rc_t list_entries(const Archives& a, std::vector<EntryInfo>* out) {
  out->clear();
  std::vector<EntryInfo> more;
  for (vx::hOBJ reader : a.readers) {
    vx::rc_t r = list_entries(reader, &more);
    out->insert(out->end(), more.begin(), more.end());
    if (vx::failed(r)) return r;
  }
  return vx::RC_OK;
}

bool volume_set(vx::hOBJ reader, const std::vector<EntryInfo>& entries) {
  for (const auto& e : entries) {
    char name[512];
    uint32_t got = 0;
    vx::SetQwordProperty(reader, vx::PROP_CURRENT_ENTRY, e.id);
    if (vx::succeeded(vx::GetProperty(reader, &got, vx::PROP_ENTRY_VOLUME_NAME, name, sizeof name))) return true;
  }
  return false;
}

}  // namespace vxmtool::arch
