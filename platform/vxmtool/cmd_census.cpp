// vxmtool census DIR: the newest date and the total record count of the
// bases in DIR, as the basecensus plug-in reads them.  The bases are first
// loaded by the engine, as defcheck has them loaded: bases that the engine
// refuses get an error and no census, so census and defcheck never part.
#include <cstdio>
#include <string>
#include <vector>

#include "basecensus/census_record.h"
#include "census_core.h"
#include "engine_bases.h"
#include "framework/containers.h"
#include "vxmtool.h"
#include "vxtools/path_checks.h"

namespace {

using GetBasesInfoFn = vx::rc_t (*)(vx::hOBJ, vx::hOBJ, void*);

int run_census(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) return vxmtool::usage_error(ctx);
  // What is missing is named where the engine would only say that it
  // failed: no directory, no list file in it, or no base file it names.
  // The engine's own script is left to the engine, which traces why it
  // refuses one.
  if (const std::string missing = vxtools::BasesFilesCause(args[0]); !missing.empty()) {
    vxmtool::print_error(vxtools::printable(args[0]) + ": " + missing);
    return 1;
  }
  vxmtool::EngineBases engine;
  std::string why;
  if (!vxmtool::load_engine_bases(ctx, args[0], &engine, &why)) {
    vxmtool::print_error(vxtools::printable(args[0]) + ": the bases cannot be loaded: " + why);
    return 1;
  }
  // The kernel that the engine loaded also reads the census.
  const vx::hOBJ root = g_root;
  vx::hOBJ census = nullptr;
  vx::rc_t rc = vx::CreateReadyChild(root, &census, vx::IID_BASECENSUS, vx::PID_BASECENSUS);
  if (rc < 0) {
    vxmtool::print_error("cannot create the bases information reader", rc);
    return 1;
  }
  vx::hOBJ dir = nullptr;
  rc = vx::CreateReadyChild(root, &dir, vx::IID_STRING);
  if (rc >= 0)
    rc = vx::str::AssignFromBuffer(dir, 0, args[0].data(), static_cast<uint32_t>(args[0].size()), vx::CP_SYSTEM, 0);
  basecensus::InfoRecord info(basecensus::kBasesInfoId);
  if (rc >= 0) rc = vx::detail::method<GetBasesInfoFn>(census, basecensus::kGetBasesInfo)(census, dir, &info);
  if (dir) vx::CloseObject(dir);
  vx::CloseObject(census);
  if (rc < 0) {
    vxmtool::print_error(vxtools::printable(args[0]), rc);
    return 1;
  }
  void* split_fn = nullptr;
  uint32_t year = 0, month = 0, day = 0;
  rc = vx::ResolveImport(root, &split_fn, vx::PID_KERNEL, vx::FID_DATETIME_SPLIT, vx::PID_GENERIC);
  if (rc >= 0 && split_fn) {
    const vx::tDATETIME dt = info.datetime;
    rc = reinterpret_cast<vx::DateTimeSplitFn>(split_fn)(&dt, &year, &month, &day, nullptr, nullptr, nullptr, nullptr);
  }
  if (rc < 0 || !split_fn) {
    vxmtool::print_error("cannot split the bases' date", rc < 0 ? rc : vx::RC_NOT_READY);
    return 1;
  }
  vxmtool::Out::Print("latest update: %02u-%02u-%04u, total records: %u\n", day, month, year, info.count);
  return 0;
}

}  // namespace

VXMTOOL_COMMAND("census", "DIR", "newest date and total record count of the bases in DIR", &run_census,
                {.details = "The bases are loaded by the engine first, as defcheck has them loaded; bases it\n"
                            "refuses are an error.\n"
                            "Exit status: 0 the census is printed, 1 the bases are missing, damaged or cannot\n"
                            "be read (a line on standard error says which and why), 2 bad usage.\n"});
