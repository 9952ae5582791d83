// vxmtool: command-line access to the framework kernel and the plug-ins.
// Each command lives in its own cmd_<name>.cpp and registers itself with
// VXMTOOL_COMMAND; see README.md.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common_files/util/standard_output.h"
#include "framework/interfaces.h"
#include "names.h"
#include "vxkernel/kernel.h"

namespace vxmtool {

// Standard output, checked: commands write it through Out::Print, and main()
// fails the command, with a line on standard error, when it was not written
// whole (Command::traits.output_failure).
namespace Out = CommonFiles::Util::StandardOutput;

struct Command;

class Context {
 public:
  Context(std::string plugin_dir, const Command& command)
      : plugin_dir_(std::move(plugin_dir)), command_(&command) {}
  const std::string& plugin_dir() const { return plugin_dir_; }
  // The command being run.
  const Command& command() const { return *command_; }
  // The kernel with every plug-in of plugin_dir() loaded (started on first use).
  vxk::Kernel& kernel();
  // The kernel without any plug-in loaded yet.
  vxk::Kernel& bare_kernel();
  // Load reports of the plug-ins loaded by kernel().
  const std::vector<vxk::ModuleReport>& load_reports() const { return reports_; }

 private:
  std::string plugin_dir_;
  const Command* command_;
  std::unique_ptr<vxk::Kernel> kernel_;
  bool loaded_ = false;
  std::vector<vxk::ModuleReport> reports_;
};

// What a command needs besides its name, usage and summary.
struct CommandTraits {
  // The lines that "vxmtool NAME --help" prints after the usage and the
  // summary: options, exit status.  A command that registers none answers
  // --help itself.
  const char* details = nullptr;
  bool plugins = true;  // works through the plug-ins of the plug-in directory
  // The exit status when standard output cannot be written: the command's
  // status for a failure of its work.
  int output_failure = 1;
  // What a reader of standard output that has gone (EPIPE, where SIGPIPE is
  // ignored, as scan ignores it) makes of the command: a failure, or the end
  // by SIGPIPE once the command has stopped its work and removed what it
  // made.  A command that leaves SIGPIPE at its default ends by it at the
  // write.
  Out::ReaderGone reader_gone = Out::ReaderGone::kFailure;
};

struct Command {
  const char* name;
  const char* usage;                                               // "FILE..." (after the command name)
  const char* summary;                                             // one line
  int (*run)(Context& ctx, const std::vector<std::string>& args);  // exit status
  CommandTraits traits = {};
};

// Adds a command to the table; used through VXMTOOL_COMMAND.
struct Registrar {
  explicit Registrar(const Command& c);
};
const std::vector<Command>& commands();

#define VXMTOOL_CAT2(a, b) a##b
#define VXMTOOL_CAT(a, b) VXMTOOL_CAT2(a, b)
// VXMTOOL_COMMAND(name, usage, summary, fn) or, with traits,
// VXMTOOL_COMMAND(name, usage, summary, fn, {.details = "...", .plugins = false}).
#define VXMTOOL_COMMAND(name, usage, summary, fn, ...)          \
  static ::vxmtool::Registrar VXMTOOL_CAT(vxmtool_registrar_, \
                                          __LINE__)(::vxmtool::Command{name, usage, summary, fn __VA_OPT__(, ::vxmtool::CommandTraits __VA_ARGS__)})

// "usage: vxmtool NAME USAGE" and where to read more on standard error;
// returns 2, the exit status of bad usage.
int usage_error(const Context& ctx);

// "vxmtool: <what>: out of memory (0x80000041 RC_NO_MEMORY)" on standard
// error: the cause in words, then the code.
void print_error(const std::string& what, vx::rc_t code);
// "vxmtool: <what>: <cause> (0x80000041 RC_NO_MEMORY)": the cause in the
// caller's words.
void print_error(const std::string& what, const std::string& cause, vx::rc_t code);
// "vxmtool: <what>" on standard error.
void print_error(const std::string& what);
// A result code as "0x80000041 (RC_NO_MEMORY)".
std::string describe(vx::rc_t code);
// A result code in words, as "out of memory (0x80000041 RC_NO_MEMORY)".
std::string reason(vx::rc_t code);
// Why a file could not be opened for reading, in the words of the C
// library ("No such file or directory", "Is a directory", ...), then the
// code the kernel answered.
std::string open_failure(const std::string& path, vx::rc_t code);

// Opens a file for reading as a native file stream below the root.
vx::rc_t open_input(Context& ctx, const std::string& path, vx::hOBJ* out);

}  // namespace vxmtool
