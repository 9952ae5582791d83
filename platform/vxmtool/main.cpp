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

namespace {
// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are no such sequence (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).  *cp receives the code point.
size_t utf8_sequence(const std::string& s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  unsigned char c = b(i);
  size_t n;
  uint32_t v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(i + k) & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}
}  // namespace

namespace {
// Walks `name`, handing each byte that printable() escapes as \xHH to
// `escape`, each backslash, newline, tab and carriage return to `special`,
// and the rest to `plain`.
template <class Escape, class Special, class Plain>
void walk_text(const std::string& name, Escape escape, Special special, Plain plain) {
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
      special(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      plain(i, 1);
      ++i;
    } else {
      uint32_t cp = 0;
      size_t n = utf8_sequence(name, i, &cp);
      if (n == 0 || cp <= 0x9F) {  // not UTF-8, or a C1 control
        n = std::max<size_t>(n, 1);
        for (size_t k = 0; k < n; ++k) escape(static_cast<unsigned char>(name[i + k]));
      } else {
        plain(i, n);
      }
      i += n;
    }
  }
}

const char* const kHex = "0123456789abcdef";
const char* const kHexUpper = "0123456789ABCDEF";
}  // namespace

std::string printable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  walk_text(
      name,
      [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      },
      [&](unsigned char c) {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\\';
      },
      [&](size_t at, size_t n) { out.append(name, at, n); });
  return out;
}

std::string percent_unprintable(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  walk_text(
      name,
      [&](unsigned char c) {
        out += '%';
        out += kHexUpper[c >> 4];
        out += kHexUpper[c & 15];
      },
      [&](unsigned char c) {
        if (c == '\\') {
          out += '\\';
        } else {
          out += '%';
          out += kHexUpper[c >> 4];
          out += kHexUpper[c & 15];
        }
      },
      [&](size_t at, size_t n) { out.append(name, at, n); });
  return out;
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
