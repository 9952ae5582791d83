// vxmtool mkbases DESCRIPTION DIR: writes a bases directory from a text
// description (platform/bases/README.md).
#include <string>
#include <vector>

#include "vxbases/mkbases_tool.h"
#include "vxmtool.h"

namespace {

int run_mkbases(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return vxmtool::usage_error(ctx);
  return vxbases::RunMkbases("vxmtool", args[0], args[1]);
}

}  // namespace

VXMTOOL_COMMAND("mkbases", "DESCRIPTION DIR", "write a bases directory from a text description", &run_mkbases,
                {.details = "The description language is in platform/bases/README.md.  Only a regular file is\n"
                            "read as the description.  Exit status: 0 written, 1 not written (a line on\n"
                            "standard error names the file and the cause; no file of the bases is left),\n"
                            "2 bad usage.\n",
                 .plugins = false});
