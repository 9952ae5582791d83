// baredisk: the table of low-level disk I/O functions.  There is no raw disk
// access on this platform: every function succeeds without doing anything.
#include "framework/ids.h"
#include "framework/kernel.h"
#include "vxm/describe.h"

namespace {

using vx::hOBJ;
using vx::rc_t;

constexpr uint32_t kImportFid = 0x25F0BAC6;

// The one kernel function the table imports; kept, never called.
void* g_imported = nullptr;

rc_t DiskRead(uint8_t, uint16_t, uint8_t, uint16_t) { return 0; }
rc_t DiskWrite(uint8_t, uint16_t, uint8_t, uint16_t) { return 0; }
rc_t DiskReadLba(uint8_t, uint32_t, uint16_t) { return 0; }
rc_t DiskWriteLba(uint8_t, uint32_t, uint16_t) { return 0; }
rc_t DiskSelect(uint8_t, uint8_t) { return 0; }
rc_t Nothing1() { return 0; }
rc_t Nothing2() { return 0; }
rc_t Nothing3() { return 0; }
rc_t Nothing4() { return 0; }
rc_t Nothing5() { return 0; }
rc_t Nothing6() { return 0; }
rc_t Nothing7() { return 0; }

const vx::ExportRow kExports[] = {
    {vxm::any_fn(&DiskRead), vx::PID_BAREDISK, 0x149f655c},
    {vxm::any_fn(&DiskWrite), vx::PID_BAREDISK, 0x7a1ae915},
    {vxm::any_fn(&DiskReadLba), vx::PID_BAREDISK, 0xd6d193aa},
    {vxm::any_fn(&DiskWriteLba), vx::PID_BAREDISK, 0x215d4e59},
    {vxm::any_fn(&DiskSelect), vx::PID_BAREDISK, 0xb17fffac},
    {vxm::any_fn(&Nothing1), vx::PID_BAREDISK, 0x6f205269},
    {vxm::any_fn(&Nothing2), vx::PID_BAREDISK, 0x6d25f920},
    {vxm::any_fn(&Nothing3), vx::PID_BAREDISK, 0x859c4886},
    {vxm::any_fn(&Nothing4), vx::PID_BAREDISK, 0x9c324cd0},
    {vxm::any_fn(&Nothing5), vx::PID_BAREDISK, 0x0323b6da},
    {vxm::any_fn(&Nothing6), vx::PID_BAREDISK, 0xc820c199},
    {vxm::any_fn(&Nothing7), vx::PID_BAREDISK, 0x7f2c7b9f},
    {nullptr, 0, 0},
};

}  // namespace

// Returns 1 for every reason and never writes *result: what fails here only
// means the functions are not found by whoever asks for them.
extern "C" __attribute__((visibility("default"))) int32_t DllMain(vx::hOBJ root, uint32_t reason, int32_t* result) {
  if (reason == vxm::REASON_LOAD) {
    vxm::set_module_root(root);
    vx::ResolveImport(root, &g_imported, vx::PID_NATIVE_FILES, kImportFid, vx::PID_BAREDISK);
    uint32_t count = 0;
    vx::RegisterExportTable(root, &count, kExports, vx::PID_BAREDISK);
  } else if (reason == vxm::REASON_UNLOAD) {
    vxm::set_module_root(nullptr);
  }
  return 1;
}
