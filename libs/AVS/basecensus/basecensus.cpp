// basecensus: the date and record count of a set of bases, read from the list
// file "qbr_x.set" and the header and record table of every base it names.
#include <cstring>
#include <string_view>

#include "basecensus/census_record.h"
#include "census_core.h"
#include "framework/ids.h"
#include "framework/interfaces.h"
#include "vxm/classbind.h"
#include "vxm/glue.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kVid = 90;

// The three pointers stay null until DllMain resolves kImports, so the calls below test them
// before use.
vx::DateTimeMakeFn g_make = nullptr;
vx::DateTimeCompareFn g_compare = nullptr;
vx::DateTimeCopyFn g_copy = nullptr;

// Only the date-time functions that are called are imported.
const vx::ImportRow kImports[] = {
    {&g_make, vx::PID_KERNEL, vx::FID_DATETIME_MAKE},
    {&g_compare, vx::PID_KERNEL, vx::FID_DATETIME_COMPARE},
    {&g_copy, vx::PID_KERNEL, vx::FID_DATETIME_COPY},
    {nullptr, 0, 0},
};

// The record of one base file.
class cQBR3FileInfo : public vxm::cSerializable {
 public:
  uint32_t getIID() const override { return basecensus::kFileInfoId; }
  bool isBasedOn(uint32_t id) const override { return id == basecensus::kFileInfoId || id == 0xFFFFFFFFu; }
  // A source of the wrong type copies nothing; partial only chooses which of two codes reports it.
  // With skip set, a matching source returns 0 and the fields stay as they were.
  rc_t assign(const vxm::cSerializable& src, bool partial, bool skip) override {
    if (!src.isBasedOn(basecensus::kFileInfoId)) return partial ? vx::RC_PARTLY_COPIED : vx::RC_RECORD_MISMATCH;
    if (skip) return 0;
    const auto& s = static_cast<const cQBR3FileInfo&>(src);
    count = s.count;
    datetime = s.datetime;
    return 0;
  }
  rc_t copy(vxm::cSerializable& dst, bool partial) const override {
    if (!dst.isBasedOn(basecensus::kFileInfoId)) return partial ? vx::RC_PARTLY_COPIED : vx::RC_RECORD_MISMATCH;
    auto& d = static_cast<cQBR3FileInfo&>(dst);
    d.count = count;
    d.datetime = datetime;
    return 0;
  }
  uint32_t sizeOfStr() const override { return 20; }
  rc_t validate() override { return 0; }

  uint32_t count = 0;
  vx::tDATETIME datetime = 0;
};

class iBasecensus {
 public:
  virtual rc_t GetBaseFileInfo(hOBJ object, vxm::cSerializable* info) = 0;
  virtual rc_t GetBasesInfo(hOBJ directory, vxm::cSerializable* info) = 0;
};

class cBasecensus : public iBasecensus, public vxm::iObj {};

class CBasecensus : public cBasecensus {
 public:
  rc_t GetBaseFileInfo(hOBJ object, vxm::cSerializable* info) override;
  rc_t GetBasesInfo(hOBJ directory, vxm::cSerializable* info) override;

 private:
  rc_t open_native(hOBJ name, hOBJ* io);
  rc_t make_path(const uint32_t* dir, uint32_t dir_chars, std::string_view leaf, hOBJ* out);
};

// The shared fields of a record given by the caller.
cQBR3FileInfo* fields(vxm::cSerializable* info) { return static_cast<cQBR3FileInfo*>(info); }

// A native file opened for reading by the full name in a string object.
rc_t CBasecensus::open_native(hOBJ name, hOBJ* io) {
  *io = nullptr;
  hOBJ file = nullptr;
  // The file object is made in two stages: name and modes have to be set as properties before
  // CompleteChild, and a failure in between closes the half-made object.
  rc_t rc = CreateChild(&file, vx::IID_IO, vx::PID_NATIVE_FILES, 0);
  if (rc < 0) return rc;
  if ((rc = vx::str::CopyToProperty(name, file, vx::PROP_FULL_NAME, 0)) < 0 ||
      (rc = vx::SetDwordProperty(file, vx::PROP_OPEN_MODE, vx::io::OPEN_EXISTING_READ)) < 0 ||
      (rc = vx::SetDwordProperty(file, vx::PROP_ACCESS_MODE, vx::io::ACCESS_READ)) < 0) {
    vx::CloseObject(file);
    return rc;
  }
  rc = vx::CompleteChild(file);
  if (rc < 0) {
    // After a failed completion the handle is closed only if CheckObject still accepts it, so an
    // object that is already gone is not closed again.
    if (CheckObject(file, 0, 0, 0, 1) >= 0) vx::CloseObject(file);
    return rc;
  }
  *io = file;
  return rc;
}

// A string object holding dir + "/" (unless dir is empty or ends with one)
// + leaf, made on the root object.
rc_t CBasecensus::make_path(const uint32_t* dir, uint32_t dir_chars, std::string_view leaf, hOBJ* out) {
  *out = nullptr;
  hOBJ root = vxm::module_root();
  if (!root) return vx::RC_NOT_READY;
  hOBJ s = nullptr;
  rc_t rc = vx::CreateReadyChild(root, &s, vx::IID_STRING);
  if (rc < 0) return rc;
  // Counts characters, not bytes, and is where the next piece goes. For dir "/b" the text takes 8
  // bytes at 0, the slash goes to 2 and the leaf to 3; for "/b/" no slash is added and the leaf
  // also goes to 3.
  uint32_t at = 0;
  if (dir_chars > 0) {
    rc = vx::str::AssignFromBuffer(s, 0, dir, dir_chars * 4, vx::CP_WIDE, 0x10000);
    at = dir_chars;
    if (rc >= 0 && dir[dir_chars - 1] != '/') {
      rc = vx::str::AssignFromBuffer(s, at, "/", 1, vx::CP_SYSTEM, 0x10000);
      ++at;
    }
  }
  if (rc >= 0)
    rc = vx::str::AssignFromBuffer(s, at, leaf.data(), static_cast<uint32_t>(leaf.size()), vx::CP_SYSTEM, 0x10000);
  // One check covers all the appends, since each later one is skipped once rc is negative; *out
  // then stays null.
  if (rc < 0) {
    vx::CloseObject(s);
    return rc;
  }
  *out = s;
  return rc;
}

// Takes either an open file object or a string with the file's full name. The date is made before
// the records are counted, so a base whose date cannot be made reports a count of 0.
rc_t CBasecensus::GetBaseFileInfo(hOBJ object, vxm::cSerializable* info) {
  if (!info || !info->isBasedOn(basecensus::kFileInfoId)) return vx::RC_BAD_ARGUMENT;
  cQBR3FileInfo* out = fields(info);
  out->count = 0;
  if (!object) return vx::RC_BAD_ARGUMENT;
  hOBJ io = nullptr;
  // Set only when this call opened the file itself; an object passed in by the caller stays open
  // on return.
  hOBJ opened = nullptr;
  if (CheckObject(object, vx::IID_IO, 0, 0, 1) >= 0) {
    io = object;
  } else if (CheckObject(object, vx::IID_STRING, 0, 0, 1) >= 0) {
    const rc_t rc = open_native(object, &opened);
    if (rc < 0) return rc;
    io = opened;
  } else {
    return vx::RC_BAD_ARGUMENT;
  }
  const basecensus::ReadAt read = [io](uint64_t off, void* buf, uint32_t n, uint32_t* done) {
    return vx::io::SeekRead(io, done, off, buf, n);
  };
  uint8_t raw[basecensus::kHeaderSize] = {};
  uint32_t done = 0;
  basecensus::Header header;
  // A read that succeeds but comes up short is caught by ParseHeader, which is given done and not
  // the buffer size.
  rc_t rc = read(0, raw, sizeof raw, &done);
  if (rc >= 0) rc = basecensus::ParseHeader(raw, done, header);
  if (rc >= 0) {
    const basecensus::Date& d = header.date;
    rc = g_make ? g_make(&out->datetime, d.year, d.month, d.day, d.hour, d.minute, d.second, d.millis)
                : vx::RC_NOT_READY;
  }
  if (rc >= 0) {
    uint32_t count = 0;
    const rc_t walk = basecensus::CountRecords(header, read, count);
    // Stored even if the walk fails: the caller then gets the error code together with the records
    // counted before the cut-off entry.
    out->count = count;
    if (walk < 0) rc = walk;
  }
  if (opened) vx::CloseObject(opened);
  return rc;
}

// Runs GetBaseFileInfo on the names in the directory's list and keeps the sum of the counts and
// the latest date. Trouble with the arguments or the list is returned as an error; a base that
// cannot be read is passed over.
rc_t CBasecensus::GetBasesInfo(hOBJ directory, vxm::cSerializable* info) {
  if (!info || !info->isBasedOn(basecensus::kBasesInfoId)) return vx::RC_BAD_ARGUMENT;
  // A record of another id is reached through the same type here, so its count and datetime must
  // lie where cQBR3FileInfo has them.
  cQBR3FileInfo* out = fields(info);
  vxm::PluginTrace(handle(), vx::TRACE_INFO, "basecensus\tGetBasesInfo for %tstr...", directory);
  out->count = 0;

  // The directory's wide text.
  vxm::cBuff dir;
  uint32_t dir_chars = 0;
  if (directory) {
    uint32_t size = 0;
    rc_t rc = vx::str::MeasureCopy(directory, &size, 0, vx::str::WHOLE, vx::CP_WIDE, 0);
    if (rc < 0) return rc;
    if (size < 4) size = 4;
    if (!dir.reserve(size, false)) return vx::RC_NO_MEMORY;
    rc = vx::str::CopyToBuffer(directory, 0, vx::str::WHOLE, dir.data, size, vx::CP_WIDE, 0);
    if (rc < 0) return rc;
    const uint32_t* w = static_cast<const uint32_t*>(dir.data);
    while (dir_chars < size / 4 && w[dir_chars] != 0) ++dir_chars;
  }
  // Without a directory dir_chars is 0, so make_path does not touch this pointer and the list name
  // is used alone.
  const uint32_t* dir_text = static_cast<const uint32_t*>(dir.data);

  hOBJ list_name = nullptr;
  rc_t rc = make_path(dir_text, dir_chars, basecensus::kListName, &list_name);
  if (rc < 0) return rc;
  hOBJ list = nullptr;
  rc = open_native(list_name, &list);
  vx::CloseObject(list_name);
  if (rc < 0) return rc;

  uint64_t size = 0;
  rc = vx::io::GetSize(list, &size, 0);
  // The list is read whole: a list larger than any real one is refused
  // rather than allocated.
  if (rc >= 0 && size > basecensus::kMaxListSize) rc = vx::RC_FORMAT_ERROR;
  vxm::cBuff text;
  uint32_t got = 0;
  if (rc >= 0) {
    // One byte more than the list, for the closing zero. The narrowing to 32 bits comes after the
    // size limit above.
    char* buf = static_cast<char*>(text.reserve(static_cast<uint32_t>(size) + 1, false));
    if (!buf) {
      rc = vx::RC_NO_MEMORY;
    } else {
      rc = vx::io::SeekRead(list, &got, 0, buf, static_cast<uint32_t>(size));
      // Keeps the closing zero and the view of the text inside the buffer, whatever length the
      // read reports.
      if (got > size) got = static_cast<uint32_t>(size);
      buf[got] = '\0';
    }
  }
  if (rc >= 0) {
    bool first = true;
    basecensus::ForEachListName(std::string_view(static_cast<const char*>(text.data), got), [&](std::string_view name) {
      if (!basecensus::IsSafeBaseName(name)) {
        vxm::PluginTrace(handle(), vx::TRACE_WARNING, "basecensus\tbase name %.*s leaves the bases directory",
                         static_cast<int>(name.size()), name.data());
        return;
      }
      hOBJ path = nullptr;
      if (make_path(dir_text, dir_chars, name, &path) < 0) return;
      cQBR3FileInfo base;
      const rc_t one = GetBaseFileInfo(path, &base);
      vx::CloseObject(path);
      // A failed base is left out whole: records counted before a cut-off entry are dropped too.
      if (one < 0) return;
      out->count = basecensus::AddCounts(out->count, base.count);
      // The first base read supplies the date without a comparison, as out->datetime holds nothing
      // of this run yet. Later ones replace it only when it compares as earlier: 3 May, 1 May, 7
      // May ends as 7 May.
      if (first || (g_compare && g_compare(&out->datetime, &base.datetime) == -1)) {
        if (g_copy) g_copy(&out->datetime, &base.datetime);
      }
      first = false;
    });
  }
  vxm::PluginTrace(handle(), vx::TRACE_INFO, "basecensus\tGetBasesInfo for %tstr done, viruses=%d, %tgdt", directory,
                   out->count, &out->datetime);
  vx::CloseObject(list);
  return rc;
}

const char kRefused[] = "Basecensus(IID_BASECENSUS) registered [%terr]";
constexpr vxm::Registration kRegistration{.iid = vx::IID_BASECENSUS,
                                          .pid = vx::PID_BASECENSUS,
                                          .version = 1,
                                          .vid = kVid,
                                          .data_size = vxm::class_data_size<CBasecensus>(),
                                          .flags = 0x100,
                                          .refused = kRefused};

rc_t Register(hOBJ root) {
  static const vx::HookTable hooks{.construct = &vxm::construct_hook<CBasecensus>};
  using Methods = vxm::class_methods<CBasecensus, &iBasecensus::GetBaseFileInfo, &iBasecensus::GetBasesInfo>;
  // Stops the build when the methods listed and kMethodCount differ, so the two have to change
  // together.
  static_assert(Methods::count == basecensus::kMethodCount);
  // No property table.
  return vxm::register_interface(root, kRegistration, &hooks, vxm::method_table<Methods>());
}

}  // namespace

// On load the root is stored first, since make_path needs it, and the interface is registered
// last, once the imports its methods call are resolved. A failure returns 0, with the code in
// *result if the caller gave a place for it.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  if (reason != vxm::REASON_LOAD) return 1;  // the root stays kept at unload
  vxm::set_module_root(root);
  if (result) *result = 0;
  rc_t rc = vx::ResolveImportTable(root, nullptr, kImports, vx::PID_BASECENSUS);
  if (rc < 0) {
    if (result) *result = rc;
    vxm::PluginTrace(root, vx::TRACE_ERROR, "cannot resolve import table for basecensus");
    return 0;
  }
  rc = Register(root);
  if (result) *result = rc;
  if (rc < 0) {
    vxm::PluginTrace(root, vx::TRACE_ERROR, "cannot register \"Basecensus\" interface");
    return 0;
  }
  return 1;
}
