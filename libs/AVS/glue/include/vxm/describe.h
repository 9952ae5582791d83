// Declarative registration of a plug-in interface.
//
// A plug-in describes its interface once: ids, version and vid, the hook
// table, the method table, the property table, the per-object data size and
// the flags, plus the level-200 text that a refused registration traces.
// register_interface() hands the description to the kernel's
// RegisterInterface with the twelve-word hook table.  Nothing is counted by
// hand:
//
//   - methods<&a, &b, nullptr, ...> builds the method table from typed
//     function pointers (every method takes the object handle first; nullptr
//     leaves a slot empty, which the kernel answers with RC_NO_METHOD) and
//     knows its count.  methods_for<Slots, ...> also checks each function
//     against the signature of its slot in an interface's order (io_slots,
//     seqio_slots, buffer_slots, compare_slots, hash_slots, transformer_slots
//     below; archiver_slots in vxm/crate.h);
//   - rows(table) takes a property table and knows its count; join() puts
//     row groups that several plug-ins share in front of a plug-in's own;
//   - data_size<Data>() registers sizeof(Data), fixed_data_size<Data, N>()
//     registers a size that the plug-in's registration row fixes and fails to
//     compile when Data no longer fits in it.
//
// Example:
//   static const vx::HookTable hooks{.init = &init_hook};
//   using Methods = vxm::methods_for<vxm::io_slots, &m_read, &m_write, ...>;
//   static const vx::PropEntry props[] = {...};
//   return vxm::register_interface(root, {.iid = vx::IID_IO, .pid = PID_X, .version = 1, .vid = 65,
//                                         .hooks = &hooks, .methods = Methods::table(), .props = vxm::rows(props),
//                                         .data_size = vxm::data_size<Data>(),
//                                         .refused = "IO(IID_IO) registered [%terr]"});
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "framework/interfaces.h"
#include "framework/kernel.h"
#include "vxm/glue.h"

namespace vxm {

using vx::hOBJ;
using vx::rc_t;

// A table and the number of its entries.
template <class T>
struct Table {
  const T* entries = nullptr;
  uint32_t count = 0;
};

// ------------------------------------------------------------ functions
// The one place where a plug-in's function becomes an entry of a kernel
// table.  Converting a pointer to a function into another pointer-to-function
// type and back yields the original pointer, so this is defined behaviour as
// long as whoever calls the entry converts it back to the function's own type
// first; the kernel and the call helpers of framework/interfaces.h do, with
// the signature of the slot (method tables) or of the export (export rows).
// Only functions are accepted, never data pointers.
template <class R, class... A>
vx::AnyFn any_fn(R (*fn)(A...)) {
  return reinterpret_cast<vx::AnyFn>(fn);
}

// ------------------------------------------------------------ method tables
// No signature check per slot: every function just takes the handle first.
struct any_slots {};

// The signatures of an interface's methods in interface order.
using io_slots =
    std::tuple<vx::io::SeekReadFn, vx::io::SeekWriteFn, vx::io::GetSizeFn, vx::io::SetSizeFn, vx::io::FlushFn>;
namespace detail {
template <class... T>
using slot_list = std::tuple<T...>;
}  // namespace detail
using seqio_slots = decltype(std::tuple_cat(
    io_slots{},
    detail::slot_list<vx::seqio::ReadFn, vx::seqio::ReadByteFn, vx::seqio::ReadWordFn, vx::seqio::ReadDwordFn,
                      vx::seqio::ReadQwordFn, vx::seqio::WriteFn, vx::seqio::WriteByteFn, vx::seqio::WriteWordFn,
                      vx::seqio::WriteDwordFn, vx::seqio::WriteQwordFn, vx::seqio::SeekFn, vx::seqio::PosFn,
                      vx::seqio::PosFn, vx::seqio::PosFn, vx::seqio::PosFn, vx::seqio::TruncateFn,
                      vx::seqio::CheckEofFn, vx::seqio::SetRangeFn>{}));
using buffer_slots =
    decltype(std::tuple_cat(io_slots{}, detail::slot_list<rc_t (*)(hOBJ, void**), rc_t (*)(hOBJ, void**, uint32_t),
                                                          rc_t (*)(hOBJ, void**, uint32_t), rc_t (*)(hOBJ)>{}));
using compare_slots = std::tuple<vx::compare::CompareFn>;
using hash_slots = std::tuple<rc_t (*)(hOBJ), rc_t (*)(hOBJ, const void*, uint32_t), rc_t (*)(hOBJ, void*, uint32_t)>;
using transformer_slots =
    std::tuple<vx::transformer::ProcessChunkFn, vx::transformer::ProcessFn, vx::transformer::ProcessChunk64Fn,
               vx::transformer::ProcessLimitFn, vx::transformer::ResetFn, vx::transformer::GetCountersFn>;

namespace detail {
template <class F>
struct first_arg_is_handle : std::false_type {};
template <class R, class... A>
struct first_arg_is_handle<R (*)(hOBJ, A...)> : std::true_type {};

template <class Slots, size_t I, auto F>
constexpr bool fits_slot() {
  using Fn = decltype(F);
  if constexpr (std::is_null_pointer_v<Fn>) {
    return true;  // an empty slot
  } else if constexpr (std::is_same_v<Slots, any_slots>) {
    return first_arg_is_handle<Fn>::value;
  } else if constexpr (I < std::tuple_size_v<Slots>) {
    return std::is_same_v<Fn, std::tuple_element_t<I, Slots>>;
  } else {
    return false;  // more methods than the interface has
  }
}

template <auto F>
vx::AnyFn entry() {
  if constexpr (std::is_null_pointer_v<decltype(F)>) {
    return nullptr;
  } else {
    return any_fn(F);
  }
}

template <class Slots, auto... F, size_t... I>
constexpr bool all_fit(std::index_sequence<I...>) {
  return (fits_slot<Slots, I, F>() && ...);
}
}  // namespace detail

// The method table of functions F..., in slot order.  The table is built
// once, under a guarded static initialisation.
template <class Slots, auto... F>
struct methods_for {
  static_assert(detail::all_fit<Slots, F...>(std::index_sequence_for<decltype(F)...>{}),
                "each method has the signature of its slot and takes the object handle first");
  static constexpr uint32_t count = sizeof...(F);
  static Table<vx::AnyFn> table() {
    static const vx::AnyFn entries[] = {detail::entry<F>()...};
    return {entries, count};
  }
};
template <auto... F>
using methods = methods_for<any_slots, F...>;

// A method table that exists already (the class binding's class_methods).
template <class M>
Table<vx::AnyFn> method_table() {
  return {M::table(), M::count};
}

// ---------------------------------------------------------- property tables
template <size_t N>
Table<vx::PropEntry> rows(const vx::PropEntry (&table)[N]) {
  static_assert(N <= UINT32_MAX);
  return {table, static_cast<uint32_t>(N)};
}
template <size_t N>
Table<vx::PropEntry> rows(const std::array<vx::PropEntry, N>& table) {
  static_assert(N <= UINT32_MAX);
  return {table.data(), static_cast<uint32_t>(N)};
}

// Row groups one after another, in the order given.
template <size_t... N>
std::array<vx::PropEntry, (N + ...)> join(const std::array<vx::PropEntry, N>&... groups) {
  std::array<vx::PropEntry, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(groups.begin(), groups.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
  return out;
}

// The description text row: the string constant with its terminating zero.
template <size_t N>
vx::PropEntry description_row(const char (&text)[N]) {
  return vx::prop_const_ptr(vx::PROP_DESCRIPTION, text, static_cast<uint32_t>(N));
}
// The interface version row; its value is the version of the registration.
inline vx::PropEntry version_row(uint32_t version) { return vx::prop_const(vx::PROP_IFACE_VERSION, version); }

// ------------------------------------------------------------ data sizes
// The per-object data is the whole of Data.
template <class Data>
consteval uint32_t data_size() {
  static_assert(sizeof(Data) <= UINT32_MAX);
  return static_cast<uint32_t>(sizeof(Data));
}
// A data size that the registration row fixes; Data must fit in it.
template <class Data, uint32_t Fixed>
consteval uint32_t fixed_data_size() {
  static_assert(sizeof(Data) <= Fixed, "the per-object data fits the size that the registration fixes");
  return Fixed;
}
// The size that the registration row names, or more where Data is larger
// (the row counts 32-bit handles; a wider platform may need more).
template <class Data, uint32_t Named>
consteval uint32_t data_size_at_least() {
  return sizeof(Data) > Named ? data_size<Data>() : Named;
}

// ------------------------------------------------------------ registration
struct Description {
  uint32_t iid = 0;
  uint32_t pid = 0;
  uint32_t subtype = 0;
  uint32_t version = 0;  // the same value as the PROP_IFACE_VERSION row
  uint32_t vid = 0;
  const vx::HookTable* hooks = nullptr;  // 0: no hooks
  Table<vx::AnyFn> methods{};
  Table<vx::PropEntry> props{};  // none: no property table
  uint32_t data_size = 0;
  uint32_t flags = 0;
  // Traced at level 200 with the code as its one argument when the kernel
  // refuses the registration; 0 for none.
  const char* refused = nullptr;
};

// One RegisterInterface call with the description; the kernel's code.
rc_t register_interface(hOBJ root, const Description& d);

// The values of a registration row besides its tables, declared once by the
// plug-in as a constant: the ids, the version and vid, the data size, the
// flags and the text of a refusal.
struct Registration {
  uint32_t iid = 0;
  uint32_t pid = 0;
  uint32_t subtype = 0;
  uint32_t version = 0;  // the same value as the PROP_IFACE_VERSION row
  uint32_t vid = 0;
  uint32_t data_size = 0;
  uint32_t flags = 0;
  const char* refused = nullptr;
};

// The registration of interface `iid` from the row of one kind of plug-in
// (a CodecRegistration, a CrateRegistration): its pid, version, vid, data
// size and refusal text.
template <class Row>
constexpr Registration registration_of(uint32_t iid, const Row& r) {
  return {.iid = iid, .pid = r.pid, .version = r.version, .vid = r.vid, .data_size = r.data_size, .refused = r.refused};
}

// The registration `r` with its hook, method and property tables.
inline rc_t register_interface(hOBJ root, const Registration& r, const vx::HookTable* hooks, Table<vx::AnyFn> methods,
                               Table<vx::PropEntry> props = {}) {
  return register_interface(root, Description{.iid = r.iid,
                                              .pid = r.pid,
                                              .subtype = r.subtype,
                                              .version = r.version,
                                              .vid = r.vid,
                                              .hooks = hooks,
                                              .methods = methods,
                                              .props = props,
                                              .data_size = r.data_size,
                                              .flags = r.flags,
                                              .refused = r.refused});
}

// ------------------------------------------------------------ IO objects
// The text traced when the kernel refuses an IO registration, as most IO
// objects word it.
inline constexpr const char kIoRefused[] = "IO(IID_IO) registered [error=0x%08x]";

// What differs between the IO objects' registrations.
struct IoRegistration {
  uint32_t pid = 0;
  uint32_t version = 0;  // the same value as the PROP_IFACE_VERSION row
  uint32_t vid = 0;
  uint32_t data_size = 0;
  const char* refused = kIoRefused;  // the level-200 text of a refusal; 0 for none
};

// The method table of an IO object's SeekRead, SeekWrite, GetSize, SetSize
// and Flush.
template <auto SeekRead, auto SeekWrite, auto GetSize, auto SetSize, auto Flush>
using io_methods = methods_for<io_slots, SeekRead, SeekWrite, GetSize, SetSize, Flush>;

// One IO registration with the object's hooks, methods and rows.
inline rc_t register_io(hOBJ root, const IoRegistration& r, const vx::HookTable* hooks, Table<vx::AnyFn> methods,
                        Table<vx::PropEntry> props) {
  return register_interface(root, registration_of(vx::IID_IO, r), hooks, methods, props);
}

}  // namespace vxm
