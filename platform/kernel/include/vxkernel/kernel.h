// Our framework kernel: loads .vxm plug-ins, keeps their registrations and
// export tables, resolves imports and runs the object model (objects,
// properties, messages, memory) behind the root object and the common object
// services of framework/kernel.h.
//
// Object life: CreateChild runs InitHook; the creator sets properties;
// CompleteChild runs FinishInitHook (a failure leaves the object to its
// creator, who closes it; CreateReadyChild closes it itself).  CloseObject
// runs CloseHook, then closes the object's remaining children (last created
// first), then runs FreeHook and releases the object's memory, so a child's
// write-back still reaches a live parent.
//
// Messages: SendMessage on an object offers the message to the subscribers
// watching that object, then its parent, and so on up to the root; the first
// subscriber found answers.  When nobody does, the answer depends on the
// class (default_message_answer).
//
// The kernel is single-threaded, like every caller of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "framework/kernel.h"

namespace vxk {

using vx::hOBJ;
using vx::rc_t;

struct RegistrationInfo {
  uint32_t iid = 0;
  uint32_t pid = 0;
  uint32_t subtype = 0;
  uint32_t version = 0;
  uint32_t vid = 0;
  uint32_t method_count = 0;
  uint32_t prop_count = 0;
  uint32_t data_size = 0;
  uint32_t flags = 0;
  bool class_based = false;
  std::string description;
  // The tables as the plug-in handed them over (for tools and tests that
  // compare registrations): the hook table, the method table with its null
  // entries and the property rows in table order.
  vx::HookTable hooks{};
  std::vector<vx::AnyFn> methods{};
  std::vector<vx::PropEntry> props{};
};

struct ExportInfo {
  uint32_t pid = 0;
  uint32_t count = 0;
};

struct ModuleReport {
  std::string file;
  bool loaded = false;       // dlopen and DllMain found
  int32_t entry_return = 0;  // DllMain(100)'s return value
  int32_t result = 0;        // what DllMain stored in *result (INT32_MIN when untouched)
  std::string error;         // dlopen / dlsym failure text
  std::vector<RegistrationInfo> registrations;
  std::vector<ExportInfo> exports;
  bool ok() const { return loaded && entry_return != 0; }
};

constexpr int32_t RESULT_UNTOUCHED = INT32_MIN;

// Answer of SendMessage when no subscriber takes a message of this class.
rc_t default_message_answer(uint32_t msg_class, uint32_t msg_id);

class Kernel {
 public:
  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  hOBJ root();

  // Loads one .vxm (dlopen local, DllMain(100)).  A module whose DllMain
  // returns 0 is unloaded again and its registrations dropped.  A path that
  // is no regular file (followed through links) is not opened: its report
  // says why.
  ModuleReport load_module(const std::string& path);
  // Every *.vxm of dir that is a regular file, in name order; the others
  // (a FIFO, a directory, a link to nothing) are left out with a trace line
  // at level 400.
  std::vector<ModuleReport> load_dir(const std::string& dir);
  // Closes every object, calls DllMain(101) of every module and unloads it.
  void shutdown();
  // With keep set, modules loaded from now on stay mapped after they are
  // unloaded, until the process ends (dlopen with RTLD_NODELETE): DllMain(101)
  // still runs and their registrations go, but their code and static data
  // stay.  For a tool that shuts the kernel down only to exit: unmapping
  // some thirty modules one by one takes a third of a short run.  A module loaded
  // again in the same process then finds its static data as it was left.
  void keep_modules_mapped(bool keep);

  // Host-side object helpers (the same code paths as the services).
  rc_t create(hOBJ parent, hOBJ* out, uint32_t iid, uint32_t pid, bool ready);
  rc_t close(hOBJ obj);
  // Offers `stream` to the DetectHooks of the registrations of `iid` and
  // creates the first accepting one as a ready child of the stream, with the
  // presets written before its completion (the kernel's FID_DETECT_OBJECT).
  rc_t detect(hOBJ stream, uint32_t iid, hOBJ* out, std::span<const vx::DetectPreset> presets = {});
  // The reader of another archive behind the one that `reader` (made by
  // detect at its stream's start) reads (the kernel's FID_DETECT_BEHIND).
  rc_t detect_behind(hOBJ reader, hOBJ* out, std::span<const vx::DetectPreset> presets = {});
  // Opens a file by name as a native file stream (child of parent or root).
  rc_t open_file(hOBJ parent, const std::string& path, uint32_t access, uint32_t open_mode, hOBJ* out);
  // The errno of the first write or size change of the native file stream
  // `file` that failed (ENOSPC, EFBIG, ...), which its result code does not
  // carry and a writer above it may have replaced by its own; 0 when none
  // failed or `file` is no native file stream.
  int write_error(hOBJ file) const;

  // Host message subscriptions: fn answers messages of msg_class (0 = any)
  // sent to `watched` or to its descendants.
  using MessageFn =
      std::function<rc_t(hOBJ send_point, uint32_t msg_class, uint32_t msg_id, hOBJ ctx, void* data, uint32_t* size)>;
  int subscribe(hOBJ watched, uint32_t msg_class, MessageFn fn);
  void unsubscribe(int id);

  // Trace texts of the kernel and of the plug-ins (formatted).
  using TraceSink = std::function<void(uint32_t level, const std::string& text)>;
  void set_trace_sink(TraceSink sink);

  // Introspection for tests and tools.
  size_t live_objects() const;  // objects besides the root
  size_t live_blocks() const;   // memory blocks of AllocMemory still held
  size_t live_records() const;  // serializable records made by the kernel still held
  bool is_live(hOBJ obj) const;
  uint32_t object_pid(hOBJ obj) const;
  uint32_t object_iid(hOBJ obj) const;
  hOBJ parent_of(hOBJ obj) const;
  std::vector<RegistrationInfo> registrations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Formats a trace text with the kernel's directives (%terr, %tstr, %tgdt,
// %I64u) besides the printf ones.  %n is not supported.
std::string format_trace(const char* format, va_list args);

// Name of a result code ("RC_NO_MEMORY"), or an empty string.
const char* result_name(rc_t code);

}  // namespace vxk
