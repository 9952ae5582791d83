// What the archive readers (MiniArchiver plug-ins) register alike: the
// method slots and the rows that open every reader's property table.
#pragma once

#include <array>
#include <cstdint>

#include "framework/interfaces.h"
#include "framework/kernel.h"
#include "vxm/describe.h"

namespace vxm {

// Reset, Next, CreateEntryIO, SetCurrent, Rebuild.
using archiver_slots =
    std::tuple<rc_t (*)(hOBJ), rc_t (*)(hOBJ, uint64_t*, uint64_t), rc_t (*)(hOBJ, hOBJ*, uint64_t, hOBJ),
               rc_t (*)(hOBJ, uint64_t), rc_t (*)(hOBJ, hOBJ, hOBJ)>;

// The reader constants that the kernel reads from every archive reader's
// table, with the values that differ between readers as arguments.
constexpr uint32_t PROP_CRATE_FLAG_1001 = 0x20601001;   // 0 in the readers built here
constexpr uint32_t PROP_CRATE_LIMIT_1000 = 0x20401000;  // 260 (lzhcrate) or 512 (cdircrate)
constexpr uint32_t PROP_CRATE_FLAG_1011 = 0x20601011;   // 0 in the readers built here
constexpr uint32_t PROP_CRATE_0049 = 0x21700049;        // 1 in every reader

// The nine rows that open a reader's table, in this order: interface
// version 1, the description, the four reader constants, and the codepage of
// the entry name, full name and path.
template <size_t N>
std::array<vx::PropEntry, 9> crate_head_rows(const char (&description)[N], uint32_t limit_1000, int32_t codepage) {
  const auto cp = static_cast<uint32_t>(codepage);
  return {version_row(1),
          description_row(description),
          vx::prop_const(PROP_CRATE_FLAG_1001, 0),
          vx::prop_const(PROP_CRATE_LIMIT_1000, limit_1000),
          vx::prop_const(PROP_CRATE_FLAG_1011, 0),
          vx::prop_const(PROP_CRATE_0049, 1),
          vx::prop_const(vx::PROP_NAME_CODEPAGE, cp),
          vx::prop_const(vx::PROP_FULL_NAME_CODEPAGE, cp),
          vx::prop_const(vx::PROP_PATH_CODEPAGE, cp)};
}

// The text traced when the kernel refuses a reader's registration, as most
// readers word it.
inline constexpr const char kCrateRefused[] = "MiniArchiver(IID_MINIARCHIVER) registered [error=0x%08x]";

// What differs between the readers' MiniArchiver registrations.
struct CrateRegistration {
  uint32_t pid = 0;
  uint32_t version = 0;  // the same value as the PROP_IFACE_VERSION row
  uint32_t vid = 0;
  uint32_t data_size = 0;  // fixed_data_size<Data, N>() where the row fixes it
  const char* refused = nullptr;
};

// One MiniArchiver registration with the reader's hooks, methods and rows.
template <class Props>
rc_t register_crate(hOBJ root, const CrateRegistration& c, const vx::HookTable* hooks, Table<vx::AnyFn> methods,
                    const Props& props) {
  return register_interface(root, {.iid = vx::IID_MINIARCHIVER,
                                   .pid = c.pid,
                                   .version = c.version,
                                   .vid = c.vid,
                                   .hooks = hooks,
                                   .methods = methods,
                                   .props = rows(props),
                                   .data_size = c.data_size,
                                   .refused = c.refused});
}

// Resolves the two functions a reader stamps rebuilt entries with: the
// current time and its split into calendar fields. The kernel's code; a
// function it does not export leaves its slot 0.
inline rc_t resolve_rebuild_imports(hOBJ root, vx::NowFn* now, vx::DateTimeSplitFn* split, uint32_t importer) {
  const vx::ImportRow imports[] = {
      {reinterpret_cast<void*>(now), vx::PID_SYSLIB, vx::FID_NOW},
      {reinterpret_cast<void*>(split), vx::PID_KERNEL, vx::FID_DATETIME_SPLIT},
      {nullptr, 0, 0},
  };
  return vx::ResolveImportTable(root, nullptr, imports, importer);
}

}  // namespace vxm
