// vxmtool hash FILE...: the MD5 of each file through the digester plug-in,
// printed like md5sum.
#include <cstdio>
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

vx::rc_t hash_file(vxmtool::Context& ctx, const std::string& path, uint8_t digest[16]) {
  vxk::Kernel& k = ctx.kernel();
  vx::hOBJ file = nullptr;
  vx::rc_t r = vxmtool::open_input(ctx, path, &file);
  if (vx::failed(r)) return r;
  vx::hOBJ md5 = nullptr;
  r = vx::CreateReadyChild(file, &md5, vx::IID_HASH, vx::PID_DIGESTER);
  if (vx::succeeded(r)) {
    std::vector<uint8_t> buf(kChunk);
    uint64_t offset = 0;
    for (;;) {
      uint32_t got = 0;
      r = vx::io::SeekRead(file, &got, offset, buf.data(), kChunk);
      if (vx::failed(r)) break;
      if (got) {
        vx::rc_t u = vx::hash::Update(md5, buf.data(), got);
        if (vx::failed(u)) {
          r = u;
          break;
        }
      }
      offset += got;
      if (r == vx::RC_END_OF_DATA || got == 0) {
        r = vx::hash::GetHash(md5, digest, 16);
        break;
      }
    }
  }
  k.close(file);
  return r;
}

int run_hash(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    vxmtool::print_error("usage: vxmtool hash FILE...");
    return 2;
  }
  int status = 0;
  for (const auto& path : args) {
    uint8_t digest[16];
    vx::rc_t r = hash_file(ctx, path, digest);
    if (vx::failed(r)) {
      vxmtool::print_error(path, r);
      status = 1;
      continue;
    }
    bool escaped = false;
    std::string name = escape_name(path, &escaped);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::printf("%s%s  %s\n", escaped ? "\\" : "", hex, name.c_str());
  }
  return status;
}

}  // namespace

VXMTOOL_COMMAND("hash", "FILE...", "MD5 of each file through digester, printed like md5sum", &run_hash);
