// exeprobe: exported functions that tell whether an object may hold runnable
// code (by name and by content) and hand on an archive of one small program
// as a marker stream.
#include <cstring>

#include "framework/ids.h"
#include "framework/interfaces.h"
#include "probe_core.h"
#include "vxm/describe.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kPropArchivePid = 0x41500003;  // the real reader behind a wrapping archive object
constexpr uint32_t kWrappingArchivePid = 63011;
constexpr uint32_t kPidSecondZip = 47004;
// Both bounds are inclusive: entries of exactly 1024 and 153600 bytes are accepted.
constexpr uint32_t kMinProgram = 1024;
constexpr uint32_t kMaxProgram = 153600;
constexpr uint8_t kMarker[8] = {0x1E, 0xF1, 0xD0, 0xBA, 0x10, 0x1C, 0x59, 0x54};
constexpr uint32_t kMarkerTag = 0x1000;

// The name of an object as 8-bit text in memory from AllocMemory: wide text
// is narrowed, characters of 128 and above becoming "?".  The caller frees
// *out with FreeMemory on `obj`.
rc_t fetch_name(hOBJ obj, char** out, uint32_t* length) {
  *out = nullptr;
  *length = 0;
  // Zero doubles as "no name found yet" and is tested after the loop.
  uint32_t id = 0;
  uint32_t size = 0;
  // A call with no buffer asks only for the size. PROP_NAME is preferred, and the full name is
  // used when the short one fails or is empty.
  for (uint32_t candidate : {vx::PROP_NAME, vx::PROP_FULL_NAME}) {
    if (vx::GetStringProperty(obj, &size, candidate, nullptr, 0, vx::GetStringCodepage(obj, candidate)) >= 0 &&
        size > 0) {
      id = candidate;
      break;
    }
  }
  if (id == 0) return vx::RC_PROP_UNAVAILABLE;
  const int32_t cp = vx::GetStringCodepage(obj, id);
  if (cp != vx::CP_WIDE && cp != vx::CP_SYSTEM) return vx::RC_BAD_CODEPAGE;
  void* mem = nullptr;
  rc_t rc = vx::AllocMemory(obj, &mem, size);
  if (rc < 0) return rc;
  if (!mem) return vx::RC_NO_MEMORY;
  rc = vx::GetStringProperty(obj, &size, id, mem, size, cp);
  if (rc < 0) {
    vx::FreeMemory(obj, mem);
    return rc;
  }
  char* text = static_cast<char*>(mem);
  uint32_t n = 0;
  if (cp == vx::CP_WIDE) {
    // Narrowed in place: each 32-bit character becomes one byte.
    const uint32_t chars = size / sizeof(uint32_t);
    // Narrowing in place works because character i is read from bytes 4*i to 4*i+3 before byte n
    // is written, and n never exceeds i, so no unread character is overwritten. A zero character
    // ends the text early, and its length is then n rather than the reported size.
    for (uint32_t i = 0; i < chars; ++i) {
      uint32_t c;
      std::memcpy(&c, text + i * sizeof c, sizeof c);
      if (c == 0) break;
      text[n++] = c >= 128 ? '?' : static_cast<char>(c);
    }
  } else {
    while (n < size && text[n] != '\0') ++n;
  }
  *out = text;
  *length = n;
  return 0;
}

rc_t IsExecutableExtension(const char* ext, uint32_t length, uint32_t* flags) {
  const rc_t rc = exeprobe::IsExecutableExtension(ext, length, flags);
  // The core returns 0 for short text without looking at it. Past this test the text is known to
  // begin with ".", so skipping one character below leaves the bare extension.
  if (rc == 0 && length > 2) {
    const uint32_t key = exeprobe::ExtensionKey(std::string_view(ext + 1, length - 1));
    char shown[4];
    // The first character is the low byte of the key, so shifting from low to high restores
    // reading order. ".EXE" is shown as "exe " because the padding byte was OR-ed with 0x20. The
    // array has no terminator, and the precision 4 in the trace call bounds it.
    for (int i = 0; i < 4; ++i) shown[i] = static_cast<char>(key >> (8 * i));
    vxm::PluginTrace(vxm::module_root(), vx::TRACE_INFO, "IsExecutableExtension: %.*s (%.*s)", 4, shown,
                     static_cast<int>(length), ext);
  }
  return rc;
}

// Flags are cleared before the name is fetched, so a failed fetch leaves 0. The result combines
// the extension flag and the stream flag: "a.exe:s" has the extension ".exe" and a stream part,
// which gives 1 | 4 = 5.
rc_t IsProgramByName(hOBJ obj, uint32_t* flags) {
  if (!obj || !flags) return vx::RC_BAD_ARGUMENT;
  *flags = 0;
  char* name = nullptr;
  uint32_t length = 0;
  rc_t rc = fetch_name(obj, &name, &length);
  if (rc < 0) return rc;
  const std::string_view view(name, length);
  const std::string ext = exeprobe::ExtractExtension(view);
  rc = IsExecutableExtension(ext.data(), static_cast<uint32_t>(ext.size()), flags);
  if (rc >= 0 && exeprobe::HasStreamPart(view)) *flags |= exeprobe::kFlagStreamPart;
  // `view` points into this buffer, so it is freed only after the last use of the view. Every path
  // after a successful fetch_name comes through here.
  vx::FreeMemory(obj, name);
  return rc;
}

// Common body of the two content exports: reads from offset 0 whatever the position of the object,
// and leaves the decision to `judge`. An empty object reads 0 bytes, and both judges answer length
// 0 with kBadArgument.
rc_t ByContent(hOBJ io, uint32_t* flags, rc_t (*judge)(const void*, uint32_t, uint32_t*)) {
  if (!io || !flags) return vx::RC_BAD_ARGUMENT;
  uint8_t buf[exeprobe::kProbeSize];
  uint32_t done = 0;
  const rc_t rc = vx::io::SeekRead(io, &done, 0, buf, sizeof buf);
  if (rc < 0) {
    vxm::PluginTrace(io, vx::TRACE_ERROR, "EXEPROBE_IsProgram: Cannot read data from file");
    return rc;
  }
  // The length passed on is what was really read, capped at the buffer, so a short object is
  // padded by the core and no unset bytes of buf are used.
  return judge(buf, done < sizeof buf ? done : static_cast<uint32_t>(sizeof buf), flags);
}

rc_t IsProgramByContent(hOBJ io, uint32_t* flags) { return ByContent(io, flags, &exeprobe::IsProgramData); }
rc_t IsCodeFormatByContent(hOBJ io, uint32_t* flags) { return ByContent(io, flags, &exeprobe::IsCodeFormatData); }

// Both tests write to locals and a result counts only if its own call succeeded. One success is
// enough: an empty "x.exe" fails by content but still returns 0 with flag 1. Only when both fail
// is the result RC_CORRUPT_DATA, which also covers a null `io`.
rc_t IsProgram(hOBJ io, uint32_t* flags) {
  if (!flags) return vx::RC_BAD_ARGUMENT;
  *flags = 0;
  uint32_t by_name = 0, by_content = 0;
  const rc_t a = IsProgramByName(io, &by_name);
  const rc_t b = IsProgramByContent(io, &by_content);
  if (a >= 0) *flags |= by_name;
  if (b >= 0) *flags |= by_content;
  return a >= 0 || b >= 0 ? 0 : vx::RC_CORRUPT_DATA;
}

// Checks run from the archive type through the current entry to the entry count, and the temporary
// stream is created only after all of them pass. An archive that does not qualify gives
// RC_NO_PASSWORD with *out null. `enumerator` must already stand on the entry to be judged.
rc_t GetSingleProgramIO(hOBJ archive, hOBJ enumerator, hOBJ* out) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = nullptr;
  if (!archive || !enumerator) return vx::RC_BAD_ARGUMENT;
  uint32_t pid = vx::GetDwordProperty(archive, vx::PROP_OBJECT_PID);
  // A wrapping object reports its own pid, so the pid of the reader behind it takes its place for
  // all later checks.
  if (pid == kWrappingArchivePid) pid = vx::GetDwordProperty(archive, kPropArchivePid);
  if (pid != vx::PID_CDIRCRATE && pid != kPidSecondZip) return vx::RC_NO_PASSWORD;
  if (vx::GetBoolProperty(enumerator, vx::PROP_FLAG_1000)) return vx::RC_NO_PASSWORD;

  char name[32];
  uint32_t name_size = 0;
  if (vx::GetStringProperty(enumerator, &name_size, vx::PROP_NAME, name, sizeof name, vx::CP_SYSTEM) < 0)
    return vx::RC_NO_PASSWORD;
  // The reported size is capped at the buffer, and strnlen stops at the first zero byte, so the
  // view excludes the terminator and does not need one to be present.
  const size_t name_length = strnlen(name, std::min<uint32_t>(name_size, sizeof name));
  if (!exeprobe::IsSingleProgramName(std::string_view(name, name_length))) return vx::RC_NO_PASSWORD;

  const uint64_t size = vx::GetQwordProperty(enumerator, vx::PROP_SIZE);
  if (size < kMinProgram || size > kMaxProgram) return vx::RC_NO_PASSWORD;

  const uint32_t method = vx::GetDwordProperty(enumerator, vx::PROP_ENTRY_METHOD);
  if (pid == vx::PID_CDIRCRATE) {
    const uint64_t packed = vx::GetDwordProperty(enumerator, vx::PROP_ENTRY_PACKED_SIZE);
    // Method 9 passes only when packing gained nothing. For size 10000 the right side is 10200, so
    // the packed size must be at least 10188.
    const bool ok = method == 8 || method == 0 || (method == 9 && packed + 12 >= size + size * 2 / 100);
    if (!ok) return vx::RC_NO_PASSWORD;
  } else if (method != 48) {
    return vx::RC_NO_PASSWORD;
  }

  hOBJ clone = nullptr;
  // Entries are counted on a clone because the caller's enumerator has to stay on its entry: the
  // head is read from it further down. Reset makes the count start at the first entry wherever the
  // clone stood.
  if (vx::objptr::Clone(enumerator, &clone) < 0 || !clone) return vx::RC_NO_PASSWORD;
  vx::objptr::Reset(clone);
  // Counting stops at two, since the only question is whether there is exactly one entry.
  int entries = 0;
  while (entries < 2 && vx::objptr::Next(clone) >= 0) ++entries;
  vx::CloseObject(clone);
  if (entries != 1) return vx::RC_NO_PASSWORD;

  hOBJ tmp = nullptr;
  rc_t rc = vx::CreateReadyChild(enumerator, &tmp, vx::IID_IO, vx::PID_TEMPFILE);
  if (rc < 0 || !tmp) return vx::RC_NO_PASSWORD;
  uint8_t head[32] = {};
  uint32_t head_size = 0;
  // A failed read is not an error here: the stream then holds the marker alone.
  if (vx::GetProperty(enumerator, &head_size, vx::PROP_ENTRY_HEAD, head, sizeof head) < 0) head_size = 0;
  // The reported size may exceed the buffer: only what was read is written.
  if (head_size > sizeof head) head_size = sizeof head;
  uint32_t done = 0;
  rc = vx::io::SeekWrite(tmp, &done, 0, kMarker, sizeof kMarker);
  // The head follows directly after the marker at offset 8, so the stream is at most 8 + 32 = 40
  // bytes long.
  if (rc >= 0 && head_size > 0) rc = vx::io::SeekWrite(tmp, &done, sizeof kMarker, head, head_size);
  // On a write error the stream is closed here and *out stays null. On success it passes to the
  // caller, who has to close it.
  if (rc < 0) {
    vx::CloseObject(tmp);
    return rc;
  }
  vx::SetDwordProperty(tmp, vx::PROP_IO_TAG, kMarkerTag);
  *out = tmp;
  return 0;
}

// Importers find a function by its pid and number, so a number must stay with its function and
// signature. RegisterExportTable gets no row count as input, and the null row marks the end.
const vx::ExportRow kExports[] = {
    {vxm::any_fn(&IsProgram), vx::PID_EXEPROBE, 0xa70e49ca},
    {vxm::any_fn(&IsProgramByName), vx::PID_EXEPROBE, 0x9a9398c5},
    {vxm::any_fn(&IsProgramByContent), vx::PID_EXEPROBE, 0xb565f870},
    {vxm::any_fn(&IsExecutableExtension), vx::PID_EXEPROBE, 0x2d30b9a2},
    {vxm::any_fn(&exeprobe::IsProgramData), vx::PID_EXEPROBE, 0xa67cb748},
    {vxm::any_fn(&GetSingleProgramIO), vx::PID_EXEPROBE, 0xf01e4c22},
    {vxm::any_fn(&IsCodeFormatByContent), vx::PID_EXEPROBE, 0xb262bb06},
    {vxm::any_fn(&exeprobe::IsCodeFormatData), vx::PID_EXEPROBE, 0xe3854973},
    {nullptr, 0, 0},
};

}  // namespace

// The root is stored before the exports are registered, because IsExecutableExtension traces
// through it. A failed registration returns 0 and leaves its code in *result when that is given;
// other reasons for the call return 1.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  if (reason == vxm::REASON_LOAD) {
    vxm::set_module_root(root);
    uint32_t count = 0;
    const rc_t rc = vx::RegisterExportTable(root, &count, kExports, vx::PID_EXEPROBE);
    if (result) *result = rc;
    if (rc < 0) return 0;
  } else if (reason == vxm::REASON_UNLOAD) {
    vxm::set_module_root(nullptr);
  }
  return 1;
}
