// Plug-in entry and registration glue compiled into every .vxm: the module's
// root object, the trace routine, the common DllMain form and the block
// routines.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/interfaces.h"
#include "framework/kernel.h"

// The one symbol a .vxm exports.
extern "C" int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result);

namespace vxm {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t REASON_LOAD = 100;
constexpr uint32_t REASON_UNLOAD = 101;

// Module-wide state: the root object kept from DllMain(100) and the kernel
// trace function, resolved on first use and kept.
hOBJ module_root();
void set_module_root(hOBJ root);

// printf-style trace through the kernel's trace function; RC_FAILURE when no
// root is kept or the kernel does not supply the function (the resolution is
// tried again on the next call).  Besides printf directives: %terr, %tstr,
// %tgdt, %I64u.
rc_t PluginTrace(const void* object, uint32_t level, const char* format, ...);

// How a plug-in's DllMain treats reason 101 and its result word.
struct EntryForm {
  const char* iface_name = nullptr;  // "IO", "Transformer", ... for the level-300 text; 0 = none
  bool keep_root_on_unload = false;  // quantum, maskpipe, pageview, ...
};

// The common form: reason 100 keeps the root, stores 0 then the registration's
// code in *result, traces "cannot register \"<iface>\" interface" at level 300
// and returns 0 on a negative code; reason 101 forgets the root (unless the
// form keeps it); any other reason changes nothing.  Returns 1 otherwise.
int32_t entry_common(hOBJ root, uint32_t reason, int32_t* result, rc_t (*register_fn)(hOBJ root),
                     const EntryForm& form);

// The exported DllMain of the common form, written once after the plug-in's
// unnamed namespace:
//   VXM_COMMON_ENTRY(register_fn, "Transformer")        the root is forgotten at unload
//   VXM_COMMON_ENTRY(register_fn, "Transformer", true)  the root stays kept
#define VXM_COMMON_ENTRY(register_fn, ...)                                                                             \
  extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) { \
    return vxm::entry_common(root, reason, result, &register_fn, vxm::EntryForm{__VA_ARGS__});                         \
  }

// Block routines: a memory block with an 8-byte header whose first word holds
// the tag 0xDDDD.  block_init turns raw memory (at least 8 bytes) into a
// block and returns the address 8 bytes further on (0 for 0); block_free
// releases such a block with free() when the pointer is not 0 and the tag is
// present, and otherwise leaves it alone.
constexpr uint32_t BLOCK_TAG = 0xDDDD;
void* block_init(void* raw);
void block_free(void* block);

// Frees memory that the kernel allocated for object `h`, when `p` holds
// any, and forgets it.
template <class T>
void release_memory(hOBJ h, T*& p) {
  if (p) vx::FreeMemory(h, p);
  p = nullptr;
}

// The answer to a property request that moves no value: a size query gets
// `query_size` and RC_OK, a bad request (a buffer without a size or a size
// without a buffer) size 0 and RC_BAD_ARGUMENT.  None for a request that
// moves a value, which the caller answers.
std::optional<rc_t> answer_without_value(uint32_t* out_size, const void* buffer, uint32_t size, uint32_t query_size);

// Convenience for property getters and setters of plain values: applies the
// shared size-query / short-buffer rules and copies.
rc_t prop_get_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size);
// Setter side: takes exactly value_size bytes (a shorter buffer is
// RC_SMALL_BUFFER with the needed size; a size query answers value_size).
rc_t prop_set_value(uint32_t* out_size, const void* buffer, uint32_t size, void* value, uint32_t value_size);

// A temporary-file stream, child of `parent`, read and written at will, in
// *out (0 on failure).  A stream whose completion fails is closed here: the
// kernel leaves it to its creator.
rc_t open_temp_io(hOBJ parent, hOBJ* out);

}  // namespace vxm
