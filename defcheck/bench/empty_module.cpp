// A module with nothing in it but an entry point that registers nothing: what
// loading a plug-in costs before any of its own code, relocations or pages.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t DllMain(void*, uint32_t, int32_t*) { return 1; }
