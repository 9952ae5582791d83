// loader.so as the engine binding uses it: DllMain, TesselLoad with the
// plug-in directory of QX_PLUGINS_PATH, the root object, TesselUnload.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "framework/interfaces.h"

using namespace vx;

TEST(Loader, LoadsThePluginsAndHandsOutTheRoot) {
  setenv("QX_PLUGINS_PATH", VX_PLUGIN_DIR, 1);
  void* lib = dlopen(VX_PLUGIN_DIR "/loader.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto dll_main = reinterpret_cast<int32_t (*)(void*, uint32_t, int32_t*)>(dlsym(lib, "DllMain"));
  auto load = reinterpret_cast<int32_t (*)(hOBJ*, uint32_t, uint32_t, uint32_t, uint32_t)>(dlsym(lib, "TesselLoad"));
  auto unload = reinterpret_cast<int32_t (*)(hOBJ)>(dlsym(lib, "TesselUnload"));
  ASSERT_TRUE(dll_main && load && unload);
  int32_t result = 0;
  EXPECT_EQ(dll_main(lib, 1, &result), 1);
  hOBJ root = nullptr;
  ASSERT_EQ(load(&root, 1, 0, 0, 0), RC_OK);
  ASSERT_NE(root, nullptr);
  // The root serves memory through either handle form; the plug-ins are registered.
  void* fn = nullptr;
  EXPECT_EQ(ResolveImport(root, &fn, PID_KERNEL, FID_KERNEL_TRACE, PID_GENERIC), RC_OK);
  EXPECT_NE(fn, nullptr);
  hOBJ md5 = nullptr;
  ASSERT_EQ(CreateReadyChild(root, &md5, IID_HASH, PID_DIGESTER), RC_OK);
  ASSERT_EQ(hash::Update(md5, "abc", 3), RC_OK);
  uint8_t d[16];
  ASSERT_EQ(hash::GetHash(md5, d, 16), RC_OK);
  EXPECT_EQ(d[0], 0x90);
  void* p = nullptr;
  auto alloc = reinterpret_cast<rc_t (*)(void*, void**, uint32_t)>(root->svc->entry[SVC_ALLOC_MEMORY]);
  ASSERT_EQ(alloc(reinterpret_cast<char*>(root) + sizeof(void*), &p, 16), RC_OK);
  EXPECT_EQ(unload(root), RC_OK);  // closes the objects, frees the memory
  EXPECT_EQ(unload(nullptr), RC_OK);
  EXPECT_EQ(dll_main(lib, 0, &result), 1);
  dlclose(lib);
}

// Two callers share the one kernel: the first unload leaves it to the second,
// the last one ends it, and a later load starts a fresh one.
TEST(Loader, EveryLoadHoldsTheKernelUntilItsUnload) {
  setenv("QX_PLUGINS_PATH", VX_PLUGIN_DIR, 1);
  void* lib = dlopen(VX_PLUGIN_DIR "/loader.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto load = reinterpret_cast<int32_t (*)(hOBJ*, uint32_t, uint32_t, uint32_t, uint32_t)>(dlsym(lib, "TesselLoad"));
  auto unload = reinterpret_cast<int32_t (*)(hOBJ)>(dlsym(lib, "TesselUnload"));
  ASSERT_TRUE(load && unload);
  auto usable = [](hOBJ root) {
    hOBJ md5 = nullptr;
    if (CreateReadyChild(root, &md5, IID_HASH, PID_DIGESTER) != RC_OK || !md5) return false;
    bool ok = hash::Update(md5, "abc", 3) == RC_OK;
    return CloseObject(md5) == RC_OK && ok;
  };
  hOBJ first = nullptr, second = nullptr;
  ASSERT_EQ(load(&first, 1, 0, 0, 0), RC_OK);
  ASSERT_EQ(load(&second, 1, 0, 0, 0), RC_OK);
  EXPECT_EQ(first, second) << "one kernel per process";
  hOBJ kept = nullptr;
  ASSERT_EQ(CreateReadyChild(second, &kept, IID_HASH, PID_DIGESTER), RC_OK);

  EXPECT_EQ(unload(first), RC_OK);
  EXPECT_EQ(unload(nullptr), RC_OK) << "a null root holds no share";
  EXPECT_TRUE(usable(second)) << "the second caller's kernel is still there";
  EXPECT_EQ(hash::Update(kept, "x", 1), RC_OK) << "and so are its objects";
  EXPECT_EQ(unload(second), RC_OK);

  hOBJ fresh = nullptr;
  ASSERT_EQ(load(&fresh, 1, 0, 0, 0), RC_OK);
  EXPECT_TRUE(usable(fresh));
  EXPECT_EQ(unload(fresh), RC_OK);
  dlclose(lib);
}
