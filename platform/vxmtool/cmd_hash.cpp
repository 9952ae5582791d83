// vxmtool hash FILE...: the MD5 of each file through the digester plug-in,
// printed like md5sum; "-" is standard input.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vxmtool.h"

namespace {

constexpr uint32_t kChunk = 1u << 20;

// md5sum's form: a name holding a backslash or a newline is escaped and the
// line starts with a backslash.
std::string escape_name(const std::string& name, bool* escaped) {
  std::string out;
  *escaped = false;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
      *escaped = true;
    } else if (c == '\n') {
      out += "\\n";
      *escaped = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads the next piece of the data into buf: RC_OK with *got bytes, *got 0
// at the end, or a failure.
using ReadFn = std::function<vx::rc_t(uint8_t* buf, uint32_t size, uint32_t* got)>;

// The MD5 of what `read` gives, through a digester made below `parent`.
vx::rc_t digest_of(vx::hOBJ parent, const ReadFn& read, uint8_t digest[16]) {
  vx::hOBJ md5 = nullptr;
  vx::rc_t r = vx::CreateReadyChild(parent, &md5, vx::IID_HASH, vx::PID_DIGESTER);
  if (vx::failed(r)) return r;
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    uint32_t got = 0;
    r = read(buf.data(), kChunk, &got);
    if (vx::failed(r)) break;
    if (got == 0) {
      r = vx::hash::GetHash(md5, digest, 16);
      break;
    }
    r = vx::hash::Update(md5, buf.data(), got);
    if (vx::failed(r)) break;
  }
  vx::CloseObject(md5);
  return r;
}

// A file through the kernel's native file stream.
vx::rc_t hash_file(vxmtool::Context& ctx, const std::string& path, uint8_t digest[16], std::string* cause) {
  vx::hOBJ file = nullptr;
  vx::rc_t r = vxmtool::open_input(ctx, path, &file);
  if (vx::failed(r)) {
    *cause = vxmtool::open_failure(path, r);
    return r;
  }
  uint64_t offset = 0;
  bool ended = false;
  r = digest_of(file, [&](uint8_t* buf, uint32_t size, uint32_t* got) -> vx::rc_t {
    if (ended) return vx::RC_OK;
    vx::rc_t rr = vx::io::SeekRead(file, got, offset, buf, size);
    if (vx::failed(rr)) return rr;
    *got = std::min(*got, size);
    offset += *got;
    ended = rr == vx::RC_END_OF_DATA || *got == 0;
    return vx::RC_OK;
  }, digest);
  ctx.kernel().close(file);
  if (vx::failed(r)) *cause = vxmtool::reason(r);
  return r;
}

// Standard input, read as it comes (a pipe cannot be read at offsets).
vx::rc_t hash_stdin(vxmtool::Context& ctx, uint8_t digest[16], std::string* cause) {
  int error = 0;
  vx::rc_t r = digest_of(ctx.kernel().root(), [&](uint8_t* buf, uint32_t size, uint32_t* got) -> vx::rc_t {
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error = errno;
      return vx::RC_FAILURE;
    }
    *got = static_cast<uint32_t>(n);
    return vx::RC_OK;
  }, digest);
  if (vx::failed(r)) *cause = error ? std::string(std::strerror(error)) : vxmtool::reason(r);
  return r;
}

int run_hash(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) return vxmtool::usage_error(ctx);
  int status = 0;
  for (const auto& path : args) {
    uint8_t digest[16];
    std::string cause;
    const bool standard_input = path == "-";
    vx::rc_t r = standard_input ? hash_stdin(ctx, digest, &cause) : hash_file(ctx, path, digest, &cause);
    if (vx::failed(r)) {
      // Named as the other commands name it: "standard input: CAUSE".
      vxmtool::print_error((standard_input ? std::string("standard input") : vxtools::printable(path)) + ": " +
                           cause);
      status = 1;
      continue;
    }
    bool escaped = false;
    std::string name = escape_name(path, &escaped);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    vxmtool::Out::Print("%s%s  %s\n", escaped ? "\\" : "", hex, name.c_str());
  }
  return status;
}

}  // namespace

VXMTOOL_COMMAND("hash", "FILE...", "MD5 of each file through digester, printed like md5sum", &run_hash,
                {.details = "FILE \"-\" is standard input.  Exit status: 0 every file hashed, 1 a file could not\n"
                            "be read (a line on standard error names it and the cause), 2 bad usage.\n"});
