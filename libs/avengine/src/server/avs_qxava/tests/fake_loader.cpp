// Stand-ins for a broken loader library: which entry points exist and how
// they answer is chosen at build time; every call is written to the file
// named by VX_FAKE_LOADER_LOG.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void Log(const char* text) {
  const char* path = std::getenv("VX_FAKE_LOADER_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", text);
    std::fclose(f);
  }
}
int g_fakeRoot = 0;
}  // namespace

extern "C" {
#ifndef FAKE_NO_DLLMAIN
__attribute__((visibility("default"))) int32_t DllMain(void*, uint32_t reason, int32_t*) {
  Log(reason == 1 ? "DllMain 1" : "DllMain 0");
#ifdef FAKE_DLLMAIN_REFUSES
  return 0;
#else
  return 1;
#endif
}
#endif

#ifndef FAKE_NO_TESSELLOAD
__attribute__((visibility("default"))) int32_t TesselLoad(void** out, uint32_t, uint32_t, uint32_t, uint32_t) {
  Log("TesselLoad");
  *out = &g_fakeRoot;  // left behind although the load fails
  return static_cast<int32_t>(0x80000123u);
}
#endif

__attribute__((visibility("default"))) int32_t TesselUnload(void* root) {
  Log(root ? "TesselUnload root" : "TesselUnload null");
  return 0;
}
}
