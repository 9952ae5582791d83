#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vxmtool.h"

#ifndef VXMTOOL_PLUGIN_DIR
#define VXMTOOL_PLUGIN_DIR "."
#endif

namespace vxmtool {

namespace {
std::vector<Command>& table() {
  static std::vector<Command> t;
  return t;
}
}  // namespace

Registrar::Registrar(const Command& c) { table().push_back(c); }

const std::vector<Command>& commands() {
  auto& t = table();
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
  return t;
}

vxk::Kernel& Context::bare_kernel() {
  if (!kernel_) {
    kernel_ = std::make_unique<vxk::Kernel>();
    // The kernel goes only when the process ends.
    kernel_->keep_modules_mapped(true);
  }
  return *kernel_;
}

vxk::Kernel& Context::kernel() {
  vxk::Kernel& k = bare_kernel();
  if (!loaded_) {
    loaded_ = true;
    reports_ = k.load_dir(plugin_dir_);
  }
  return k;
}

std::string describe(vx::rc_t code) {
  char buf[80];
  const char* n = vxk::result_name(code);
  std::snprintf(buf, sizeof buf, "0x%08x%s%s%s", static_cast<uint32_t>(code), *n ? " (" : "", n, *n ? ")" : "");
  return buf;
}

void print_error(const std::string& what, vx::rc_t code) {
  std::fprintf(stderr, "vxmtool: %s: %s\n", what.c_str(), describe(code).c_str());
}
void print_error(const std::string& what) { std::fprintf(stderr, "vxmtool: %s\n", what.c_str()); }

vx::rc_t open_input(Context& ctx, const std::string& path, vx::hOBJ* out) {
  return ctx.kernel().open_file(nullptr, path, vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, out);
}

vx::rc_t open_output(Context& ctx, const std::string& path, vx::hOBJ* out) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return vx::RC_OPEN_FAILED;
  ::close(fd);
  return ctx.kernel().open_file(nullptr, path, vx::io::ACCESS_READ | vx::io::ACCESS_WRITE, 3, out);
}

}  // namespace vxmtool

namespace {
void usage(FILE* f) {
  std::fprintf(f, "usage: vxmtool [-p PLUGIN_DIR] COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : vxmtool::commands()) std::fprintf(f, "  %-10s %-28s %s\n", c.name, c.usage, c.summary);
}
}  // namespace

int main(int argc, char** argv) {
  std::string dir = VXMTOOL_PLUGIN_DIR;
  if (const char* env = std::getenv("VXM_PLUGIN_DIR"); env && *env) dir = env;
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    std::string opt = argv[i];
    if (opt == "-p" && i + 1 < argc) {
      dir = argv[i + 1];
      i += 2;
    } else if (opt == "-h" || opt == "--help") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  std::string name = argv[i++];
  for (const auto& c : vxmtool::commands()) {
    if (name == c.name) {
      vxmtool::Context ctx(dir);
      std::vector<std::string> args(argv + i, argv + argc);
      int status = c.run(ctx, args);
      std::fflush(stdout);
      return status;
    }
  }
  std::fprintf(stderr, "vxmtool: unknown command '%s'\n", name.c_str());
  usage(stderr);
  return 2;
}
