// vxmtool mkbases DESCRIPTION DIR: writes a bases directory from a text
// description (platform/bases/README.md).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vxbases/bases.h"
#include "vxmtool.h"

namespace {

int run_mkbases(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return vxmtool::usage_error(ctx);
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    vxmtool::print_error(vxtools::printable(args[0]) + ": " + std::strerror(errno));
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    vxbases::WriteBases(vxbases::ParseDescription(text), args[1]);
  } catch (const vxbases::Error& e) {
    vxmtool::print_error(args[0] + ": " + e.what());
    return 1;
  }
  return 0;
}

}  // namespace

VXMTOOL_COMMAND("mkbases", "DESCRIPTION DIR", "write a bases directory from a text description", &run_mkbases,
                {.details = "The description language is in platform/bases/README.md.\n", .plugins = false});
