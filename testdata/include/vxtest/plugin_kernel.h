// The fixture of the archive plug-in tests: a kernel with the named plug-ins
// of the build loaded (VX_PLUGIN_DIR), a temporary directory for the archives
// a test writes, and the kernel's own way from a file to its reader.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "vxkernel/kernel.h"
#include "vxtest/files.h"

namespace vxtest {

class PluginKernelTest : public ::testing::Test {
 protected:
  // `tag` names the temporary directory; `modules` are the plug-ins' file
  // names ("cab.vxm").
  PluginKernelTest(std::string tag, std::initializer_list<const char*> modules)
      : tag_(std::move(tag)), modules_(modules.begin(), modules.end()) {}

  void SetUp() override {
    std::string t = "/tmp/" + tag_ + "XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    for (const std::string& m : modules_) {
      auto rep = k_.load_module((std::filesystem::path(VX_PLUGIN_DIR) / m).string());
      ASSERT_TRUE(rep.ok()) << m << ": " << rep.error;
    }
  }
  void TearDown() override {
    k_.shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Opens file `p` and has the kernel find its reader; the file's stream
  // stays in file_.
  vx::rc_t open_path(const std::filesystem::path& p, vx::hOBJ* reader) {
    *reader = nullptr;
    vx::rc_t r = k_.open_file(nullptr, p.string(), vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, &file_);
    if (vx::failed(r)) return r;
    return k_.detect(file_, vx::IID_MINIARCHIVER, reader);
  }
  // Writes `bytes` to a new file of the temporary directory, named `name` or
  // numbered with the extension `ext`, and opens it as open_path() does.
  vx::rc_t open_bytes(const std::vector<uint8_t>& bytes, vx::hOBJ* reader, const std::string& ext,
                      const std::string& name = "") {
    std::filesystem::path p = dir_ / (name.empty() ? "a" + std::to_string(n_++) + ext : name);
    write_file(p, bytes);
    return open_path(p, reader);
  }

  vxk::Kernel k_;
  std::filesystem::path dir_;
  vx::hOBJ file_ = nullptr;
  int n_ = 0;

 private:
  std::string tag_;
  std::vector<std::string> modules_;
};

}  // namespace vxtest
