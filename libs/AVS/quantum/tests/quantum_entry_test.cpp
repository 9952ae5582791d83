// quantum's DllMain, linked into this program: the root object handed over
// at load stays with the module after the unload call, so a trace written
// afterwards still reaches the kernel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxkernel/kernel.h"
#include "vxm/glue.h"

namespace {

TEST(QuantumEntry, UnloadKeepsTheRootObject) {
  vxk::Kernel k;
  std::vector<std::string> texts;
  k.set_trace_sink([&](uint32_t, const std::string& text) { texts.push_back(text); });

  int32_t result = 12345;
  ASSERT_EQ(DllMain(k.root(), vxm::REASON_LOAD, &result), 1);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(vxm::module_root(), k.root());

  result = 12345;
  EXPECT_EQ(DllMain(k.root(), vxm::REASON_UNLOAD, &result), 1);
  EXPECT_EQ(result, 12345);  // the unload call reports nothing
  EXPECT_EQ(vxm::module_root(), k.root());
  EXPECT_GE(vxm::PluginTrace(k.root(), vx::TRACE_ERROR, "still %s", "here"), 0);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("still here"), std::string::npos) << texts[0];
  k.shutdown();
}

}  // namespace
