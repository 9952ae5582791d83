// vxmtool mkbases DESCRIPTION DIR: writes a bases directory from a text
// description (platform/bases/README.md).
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vxbases/bases.h"
#include "vxmtool.h"

namespace {

int run_mkbases(vxmtool::Context&, const std::vector<std::string>& args) {
  if (args.size() != 2) {
    vxmtool::print_error("usage: vxmtool mkbases DESCRIPTION DIR");
    return 2;
  }
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    vxmtool::print_error("cannot read " + args[0]);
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

VXMTOOL_COMMAND("mkbases", "DESCRIPTION DIR", "write a bases directory from a text description", &run_mkbases);
