// vxmtool: command-line access to the framework kernel and the plug-ins.
// Each command lives in its own cmd_<name>.cpp and registers itself with
// VXMTOOL_COMMAND; see README.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "names.h"
#include "vxkernel/kernel.h"

namespace vxmtool {

class Context {
 public:
  explicit Context(std::string plugin_dir) : plugin_dir_(std::move(plugin_dir)) {}
  const std::string& plugin_dir() const { return plugin_dir_; }
  // The kernel with every plug-in of plugin_dir() loaded (started on first use).
  vxk::Kernel& kernel();
  // The kernel without any plug-in loaded yet.
  vxk::Kernel& bare_kernel();
  // Load reports of the plug-ins loaded by kernel().
  const std::vector<vxk::ModuleReport>& load_reports() const { return reports_; }

 private:
  std::string plugin_dir_;
  std::unique_ptr<vxk::Kernel> kernel_;
  bool loaded_ = false;
  std::vector<vxk::ModuleReport> reports_;
};

struct Command {
  const char* name;
  const char* usage;                                               // "FILE..." (after the command name)
  const char* summary;                                             // one line
  int (*run)(Context& ctx, const std::vector<std::string>& args);  // exit status
};

// Adds a command to the table; used through VXMTOOL_COMMAND.
struct Registrar {
  explicit Registrar(const Command& c);
};
const std::vector<Command>& commands();

#define VXMTOOL_CAT2(a, b) a##b
#define VXMTOOL_CAT(a, b) VXMTOOL_CAT2(a, b)
#define VXMTOOL_COMMAND(name, usage, summary, fn) \
  static ::vxmtool::Registrar VXMTOOL_CAT(vxmtool_registrar_, __LINE__)(::vxmtool::Command{name, usage, summary, fn})

// "vxmtool: <what>: 0x80000041 (RC_NO_MEMORY)" on standard error.
void print_error(const std::string& what, vx::rc_t code);
// "vxmtool: <what>" on standard error.
void print_error(const std::string& what);
// A result code as "0x80000041 (RC_NO_MEMORY)".
std::string describe(vx::rc_t code);

// Opens a file for reading as a native file stream below the root.
vx::rc_t open_input(Context& ctx, const std::string& path, vx::hOBJ* out);
// Creates (or truncates) a file for writing and opens it read-write.
vx::rc_t open_output(Context& ctx, const std::string& path, vx::hOBJ* out);

}  // namespace vxmtool
