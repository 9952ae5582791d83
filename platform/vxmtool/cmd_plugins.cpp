// vxmtool plugins [DIR]: loads every .vxm of DIR and prints its registrations.
#include <cstdio>

#include "vxmtool.h"

namespace {

// Loads a directory's plug-ins into a bare kernel and prints one report per module, with its
// registrations and exports when it loaded. A failed module does not stop the listing, but it
// fixes the exit status at 1.
int run_plugins(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() > 1) return vxmtool::usage_error(ctx);
  std::string dir = args.empty() ? ctx.plugin_dir() : args[0];
  vxk::Kernel& k = ctx.bare_kernel();
  std::vector<vxk::ModuleReport> reports = k.load_dir(dir);
  int status = 0;
  // Needs its own return: with no reports the loop below would leave status at 0.
  if (reports.empty()) {
    vxmtool::Out::Print("%s: no plug-ins\n", dir.c_str());
    return 1;
  }
  for (const auto& r : reports) {
    // The untouched marker is tested first, so describe() gets only other results.
    std::string result = r.result == vxk::RESULT_UNTOUCHED ? std::string("untouched") : vxmtool::describe(r.result);
    if (!r.loaded) {
      vxmtool::Out::Print("%s: FAILED to load: %s\n", r.file.c_str(), r.error.c_str());
      status = 1;
      continue;
    }
    vxmtool::Out::Print("%s: %s (DllMain %d, result %s)\n", r.file.c_str(), r.ok() ? "ok" : "FAILED", r.entry_return,
                        result.c_str());
    // Loading and ok() are separate tests: a module that loaded but failed still has its
    // registrations printed. Reports of ok, FAILED, ok end with status 1.
    if (!r.ok()) status = 1;
    for (const auto& g : r.registrations) {
      vxmtool::Out::Print(
          "  interface %u plug-in %u subtype %u version %u vid %u: %u methods, %u properties, %u bytes, "
          "flags 0x%x%s \"%s\"\n",
          g.iid, g.pid, g.subtype, g.version, g.vid, g.method_count, g.prop_count, g.data_size, g.flags,
          g.class_based ? ", class-based" : "", g.description.c_str());
    }
    for (const auto& e : r.exports) vxmtool::Out::Print("  exports %u functions under plug-in %u\n", e.count, e.pid);
  }
  return status;
}

}  // namespace

VXMTOOL_COMMAND("plugins", "[DIR]", "load every .vxm of DIR and list its registrations", &run_plugins,
                {.details = "DIR defaults to the plug-in directory.  Exit status: 0 every plug-in loaded and\n"
                            "registered, 1 one failed or DIR holds none, 2 bad usage.\n",
                 .plugins = false});
