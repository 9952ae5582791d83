// Test helpers for plug-ins: a kernel with chosen .vxm files of the build's
// plug-in directory loaded, and streams to work on.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"

namespace vxmtest {

using vx::hOBJ;
using vx::rc_t;

class PluginTest : public ::testing::Test {
 protected:
  // Loads NAME.vxm from the plug-in directory of the build for each name.
  void load(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      vxk::ModuleReport r = kernel.load_module(std::string(VX_PLUGIN_DIR) + "/" + n + ".vxm");
      ASSERT_TRUE(r.ok()) << n << ": " << r.error;
    }
  }
  // A temporary-file stream (access mode 3) holding `content`.
  hOBJ temp_stream(const std::vector<uint8_t>& content, hOBJ parent = nullptr) {
    hOBJ t = nullptr;
    EXPECT_EQ(vx::CreateChild(parent ? parent : kernel.root(), &t, vx::IID_IO, vx::PID_TEMPFILE), vx::RC_OK);
    if (!t) return nullptr;
    vx::SetDwordProperty(t, vx::PROP_ACCESS_MODE, 3);
    vx::SetDwordProperty(t, vx::PROP_OPEN_MODE, 23);
    EXPECT_EQ(vx::CompleteChild(t), vx::RC_OK);
    if (!content.empty()) {
      uint32_t done = 0;
      EXPECT_EQ(vx::io::SeekWrite(t, &done, 0, content.data(), static_cast<uint32_t>(content.size())), vx::RC_OK);
    }
    return t;
  }
  // Every byte of an IO, read in pieces of `chunk`.
  std::vector<uint8_t> read_all(hOBJ io, uint32_t chunk = 4096) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(chunk);
    for (uint64_t off = 0;;) {
      uint32_t got = 0;
      rc_t r = vx::io::SeekRead(io, &got, off, buf.data(), chunk);
      out.insert(out.end(), buf.begin(), buf.begin() + got);
      off += got;
      if (r != vx::RC_OK || got == 0) break;
    }
    return out;
  }
  static std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return v;
  }
  static std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

  vxk::Kernel kernel;
};

}  // namespace vxmtest
