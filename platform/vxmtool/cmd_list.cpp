// vxmtool list ARCHIVE: the entries that the archive readers see, one
// "name<TAB>size" line each, names escaped by vxtools::printable().  A reader that
// marks the archive damaged gets a line on standard error and exit status 1:
// the list is then what the reader still finds.
#include <cstdio>
#include <string>
#include <vector>

#include "archive.h"
#include "vxmtool.h"

namespace {

int run_list(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return vxmtool::usage_error(ctx);
  vxmtool::arch::Archives archives;
  if (int s = vxmtool::arch::open_archive(ctx, args[0], &archives)) return s;
  const bool damaged = archives.damaged;
  std::vector<vxmtool::arch::EntryInfo> entries;
  vx::rc_t r = vxmtool::arch::list_entries(archives, &entries);
  for (const auto& e : entries)
    vxmtool::Out::Print("%s\t%llu\n", vxtools::printable(e.name).c_str(), static_cast<unsigned long long>(e.size));
  ctx.kernel().close(archives.file);
  if (vx::failed(r)) {
    vxmtool::print_error(vxtools::printable(args[0]), r);
    return 1;
  }
  if (damaged) {
    vxmtool::arch::print_archive_damaged(args[0]);
    return 1;
  }
  return 0;
}

}  // namespace

VXMTOOL_COMMAND("list", "ARCHIVE", "list the entries of an archive", &run_list,
                {.details = "One \"name<TAB>size\" line per entry, the name escaped as rebuild takes it back\n"
                            "(--delete NAME, --replace NAME=FILE).\n"
                            "Exit status: 0 listed, 1 the archive is damaged (the entries the reader still\n"
                            "finds are listed), 2 no reader accepts it, it is damaged beyond opening, or it\n"
                            "cannot be read.\n"});
