// The DllMain forms of the plug-ins: loading a plug-in a second time makes
// its registration fail, which each form reports in its own way.
#include <dlfcn.h>

#include "plugin_test.h"

namespace {

using namespace vx;

// Checks what a plug-in's DllMain answers by two routes: through the kernel's module loader, twice
// for the same path, and through a direct call with a reason outside the usual ones.
class EntryTest : public vxmtest::PluginTest {};

TEST_F(EntryTest, ASecondRegistrationFailsAsEachFormSays) {
  struct Case {
    const char* plugin;
    bool second_ok;
    int32_t second_result;
  } cases[] = {
      {"buffer", true, vxk::RESULT_UNTOUCHED},  // never writes the result, always 1
      {"tapeflow", false, RC_REFUSED},         {"slicer", false, RC_REFUSED},   {"digester", false, RC_REFUSED},
      {"maskpipe", false, RC_REFUSED},         {"pageview", false, RC_REFUSED},
  };
  for (const auto& c : cases) {
    std::string path = std::string(VX_PLUGIN_DIR) + "/" + c.plugin + ".vxm";
    vxk::ModuleReport first = kernel.load_module(path);
    // Stops here on failure, since without a good first load the second would not be a repeat.
    ASSERT_TRUE(first.ok()) << c.plugin;
    vxk::ModuleReport second = kernel.load_module(path);
    EXPECT_EQ(second.ok(), c.second_ok) << c.plugin;
    EXPECT_EQ(second.result, c.second_result) << c.plugin;
  }
}

TEST_F(EntryTest, OtherReasonsChangeNothing) {
  for (const char* plugin : {"digester", "buffer", "tapeflow", "slicer", "patchwork", "overseer"}) {
    std::string path = std::string(VX_PLUGIN_DIR) + "/" + plugin + ".vxm";
    // Every plug-in exports the same name, DllMain, so symbols stay local and the lookup goes
    // through this handle.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<int32_t (*)(hOBJ, uint32_t, int32_t*)>(dlsym(lib, "DllMain"));
    ASSERT_NE(entry, nullptr);
    // A marker value: still finding it after the call shows that the entry stored nothing.
    int32_t result = 12345;
    EXPECT_EQ(entry(kernel.root(), 7, &result), 1) << plugin;
    EXPECT_EQ(result, 12345) << plugin;
    dlclose(lib);
  }
}

}  // namespace
