// The loader library "loader.so": DllMain, TesselLoad and TesselUnload over
// one process-wide kernel that loads the plug-ins of QX_PLUGINS_PATH (or of
// the loader's own directory).
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vxkernel/kernel.h"

namespace {
// One kernel per process, shared by every caller of TesselLoad: it lives until
// each of them has called TesselUnload.
std::unique_ptr<vxk::Kernel> g_kernel;
unsigned g_users = 0;

std::string plugin_dir() {
  if (const char* p = std::getenv("QX_PLUGINS_PATH"); p && *p) return p;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&plugin_dir), &info) && info.dli_fname) {
    std::string f = info.dli_fname;
    size_t s = f.rfind('/');
    if (s != std::string::npos) return f.substr(0, s);
  }
  return ".";
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t DllMain(void* library, uint32_t reason, int32_t* result) {
  if (result) *result = 0;
  return 1;
}

extern "C" __attribute__((visibility("default"))) int32_t TesselLoad(vx::hOBJ* out, uint32_t version, uint32_t,
                                                                     uint32_t, uint32_t) {
  if (!out) return vx::RC_BAD_ARGUMENT;
  *out = nullptr;
  if (!g_kernel) {
    g_kernel = std::make_unique<vxk::Kernel>();
    // The kernel of a process is let go when the process is done with it, as
    // a rule just before it ends: the plug-ins' DllMain(101) still runs then,
    // but unmapping some thirty modules one by one would take a third of a
    // short run (a server that checks the bases and stops).  A kernel loaded
    // again in the same process finds them mapped and loads them anew.
    g_kernel->keep_modules_mapped(true);
    g_kernel->load_dir(plugin_dir());
  }
  ++g_users;
  *out = g_kernel->root();
  return vx::RC_OK;
}

extern "C" __attribute__((visibility("default"))) int32_t TesselUnload(vx::hOBJ root) {
  if (!g_kernel) return vx::RC_OK;
  if (root && root != g_kernel->root()) return vx::RC_BAD_ARGUMENT;
  // A caller whose TesselLoad failed unloads with a null root: it holds no
  // share of the kernel.
  if (!root) return vx::RC_OK;
  if (g_users > 1) {
    --g_users;
    return vx::RC_OK;
  }
  g_users = 0;
  g_kernel.reset();
  return vx::RC_OK;
}
