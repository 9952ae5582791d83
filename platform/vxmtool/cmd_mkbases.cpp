// vxmtool mkbases DESCRIPTION DIR: writes a bases directory from a text
// description (platform/bases/README.md).
#include <string>
#include <vector>

#include "vxbases/mkbases_tool.h"
#include "vxmtool.h"

namespace {

// Passes the description and the target directory, in that order, to the vxbases library; the
// context is used only to answer a wrong argument count.
int run_mkbases(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 2) return vxmtool::usage_error(ctx);
  // The result becomes the exit status untranslated, so RunMkbases itself has to keep to the 0 and
  // 1 that the details text below promises; a changed return value there changes the command's
  // interface.
  return vxbases::RunMkbases("vxmtool", args[0], args[1]);
}

}  // namespace

VXMTOOL_COMMAND("mkbases", "DESCRIPTION DIR", "write a bases directory from a text description", &run_mkbases,
                {.details = "The description language is in platform/bases/README.md.  Only a regular file is\n"
                            "read as the description.  Every file is written beside its final name first;\n"
                            "only when all are written are they renamed into place, the list file last.\n"
                            "Exit status: 0 written, 1 not written (a line on standard error names the file\n"
                            "and the cause; none of the new files is left, and the bases that were in DIR\n"
                            "stay as they were), 2 bad usage.\n",
                 .plugins = false});
