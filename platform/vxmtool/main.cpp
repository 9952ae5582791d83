#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "common_files/util/standard_descriptors.h"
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

namespace {
// The words for the results a user meets; the code follows them.
const char* words(vx::rc_t code) {
  switch (code) {
    case vx::RC_NO_MEMORY:
      return "out of memory";
    case vx::RC_REFUSED:
      return "refused";
    case vx::RC_MODE_FORBIDS:
      return "Permission denied";
    case vx::RC_CORRUPT_DATA:
    case vx::RC_FORMAT_ERROR:
      return "damaged data";
    case vx::RC_OUTSIDE_OBJECT:
      return "the data end too early";
    case vx::RC_OPEN_FAILED:
      return "cannot be opened";
    case vx::RC_NO_PASSWORD:
      return "password required";
    case vx::RC_WRITE_FAILED:
    case vx::RC_WRITE_REFUSED:
      return "cannot be written";
    case vx::RC_UNKNOWN_METHOD:
      return "unknown compression method";
    case vx::RC_UNSUPPORTED:
      return "not supported";
    case vx::RC_NOT_THIS_FORMAT:
      return "not an archive";
    case vx::RC_STOP:
      return "stopped";
    default:
      return "failed";
  }
}
}  // namespace

namespace {
// A cause and the code behind it: "cause (0x80000041 RC_NO_MEMORY)".
std::string with_code(const std::string& cause, vx::rc_t code) {
  char buf[48];
  const char* n = vxk::result_name(code);
  std::snprintf(buf, sizeof buf, " (0x%08x%s%s)", static_cast<uint32_t>(code), *n ? " " : "", n);
  return cause + buf;
}
}  // namespace

std::string reason(vx::rc_t code) { return with_code(words(code), code); }

std::string open_failure(const std::string& path, vx::rc_t code) {
  // The kernel's stream answers with a result code alone: the cause is
  // found again here.
  struct stat st {};
  std::string cause;
  if (::stat(path.c_str(), &st) != 0) {
    cause = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    cause = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    cause = "not a regular file";
  } else if (::access(path.c_str(), R_OK) != 0) {
    cause = std::strerror(errno);
  } else {
    cause = words(code);
  }
  return with_code(cause, code);
}

void print_error(const std::string& what, vx::rc_t code) {
  std::fprintf(stderr, "vxmtool: %s: %s\n", what.c_str(), reason(code).c_str());
}
void print_error(const std::string& what, const std::string& cause, vx::rc_t code) {
  print_error(what + ": " + with_code(cause, code));
}
void print_error(const std::string& what) { std::fprintf(stderr, "vxmtool: %s\n", what.c_str()); }

int usage_error(const Context& ctx) {
  const Command& c = ctx.command();
  std::fprintf(stderr, "usage: vxmtool %s %s\n(vxmtool %s --help tells more)\n", c.name, c.usage, c.name);
  return 2;
}

vx::rc_t open_input(Context& ctx, const std::string& path, vx::hOBJ* out) {
  return ctx.kernel().open_file(nullptr, path, vx::io::ACCESS_READ, vx::io::OPEN_EXISTING_READ, out);
}

}  // namespace vxmtool

namespace {
namespace Out = vxmtool::Out;

// The usage and the commands: on standard error for bad usage, on standard
// output when asked for.
std::string usage_text() {
  std::string text = "usage: vxmtool [-p PLUGIN_DIR] COMMAND [ARGS...]\n       vxmtool COMMAND --help\n\ncommands:\n";
  for (const auto& c : vxmtool::commands()) {
    char line[512];
    std::snprintf(line, sizeof line, "  %-10s %-28s %s\n", c.name, c.usage, c.summary);
    text += line;
  }
  return text;
}

// "vxmtool NAME --help": the usage, the summary and the details.
void command_help(const vxmtool::Command& c) {
  Out::Print("usage: vxmtool [-p PLUGIN_DIR] %s %s\n\n%s\n\n%s", c.name, c.usage, c.summary, c.traits.details);
}

// Whether the arguments ask for help: "--help" before a "--" that ends the
// options, or "-h" alone.
bool wants_help(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "-h") return true;
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help") return true;
  }
  return false;
}

// A plug-in directory that is missing or holds no plug-in (.vxm file) is
// said as such, before a command finds no reader for its file.
bool plugin_dir_usable(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    vxmtool::print_error("plug-in directory " + vxtools::printable(dir) + ": " + std::strerror(errno));
    return false;
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const size_t n = std::strlen(e->d_name);
    if (n > 4 && std::strcmp(e->d_name + n - 4, ".vxm") == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) vxmtool::print_error("plug-in directory " + vxtools::printable(dir) + " holds no plug-ins (*.vxm)");
  return found;
}

// The command's exit status; `command` becomes the command run, whose
// traits say what a standard output that cannot be written makes of it.
int run_vxmtool(int argc, char** argv, const vxmtool::Command*& command) {
  std::string dir = VXMTOOL_PLUGIN_DIR;
  if (const char* env = std::getenv("VXM_PLUGIN_DIR"); env && *env) dir = env;
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    std::string opt = argv[i];
    if (opt == "-p" && i + 1 < argc) {
      // An empty value is no value (what a script's unset variable makes):
      // it is refused, as the scanning options refuse one.
      if (argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "vxmtool: option -p needs a value\n%s", usage_text().c_str());
        return 2;
      }
      dir = argv[i + 1];
      i += 2;
    } else if (opt == "-h" || opt == "--help") {
      Out::Put(usage_text());
      return 0;
    } else {
      std::fputs(usage_text().c_str(), stderr);
      return 2;
    }
  }
  if (i >= argc) {
    std::fputs(usage_text().c_str(), stderr);
    return 2;
  }
  std::string name = argv[i++];
  for (const auto& c : vxmtool::commands()) {
    if (name == c.name) {
      command = &c;
      std::vector<std::string> args(argv + i, argv + argc);
      const bool help = wants_help(args);
      if (help && c.traits.details) {
        command_help(c);
        return 0;
      }
      if (c.traits.plugins && !help && !plugin_dir_usable(dir)) return 2;
      vxmtool::Context ctx(dir, c);
      return c.run(ctx, args);
    }
  }
  std::fprintf(stderr, "vxmtool: unknown command '%s'\n", name.c_str());
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (!CommonFiles::Util::HoldClosedStandardDescriptors("vxmtool")) return 2;
  // A file-size limit fails the write that would pass it, which the command
  // reports, rather than end the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  const vxmtool::Command* command = nullptr;
  int status = 0;
  bool uncaught = false;
  // What a command did not catch ends it with one line and its failure
  // status, never by an abort.
  try {
    status = run_vxmtool(argc, argv, command);
  } catch (const std::bad_alloc&) {
    std::fputs("vxmtool: out of memory\n", stderr);
    uncaught = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vxmtool: %s\n", e.what());
    uncaught = true;
  }
  const vxmtool::CommandTraits traits = command ? command->traits : vxmtool::CommandTraits{};
  if (uncaught) status = traits.output_failure;
  // What was not written whole fails the command: "vxmtool: standard
  // output: CAUSE".
  return Out::Finish("vxmtool", status, traits.output_failure, traits.reader_gone);
}
