// vxmtool census DIR: the newest date and the total record count of the
// bases in DIR, as the basecensus plug-in reads them.
#include <cstdio>
#include <string>
#include <vector>

#include "basecensus/census_record.h"
#include "vxmtool.h"

namespace {

using GetBasesInfoFn = vx::rc_t (*)(vx::hOBJ, vx::hOBJ, void*);

int run_census(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    vxmtool::print_error("usage: vxmtool census DIR");
    return 2;
  }
  vxk::Kernel& k = ctx.kernel();
  vx::hOBJ census = nullptr;
  vx::rc_t rc = vx::CreateReadyChild(k.root(), &census, vx::IID_BASECENSUS, vx::PID_BASECENSUS);
  if (rc < 0) {
    vxmtool::print_error("cannot create the bases information reader", rc);
    return 1;
  }
  vx::hOBJ dir = nullptr;
  rc = vx::CreateReadyChild(k.root(), &dir, vx::IID_STRING);
  if (rc >= 0)
    rc = vx::str::AssignFromBuffer(dir, 0, args[0].data(), static_cast<uint32_t>(args[0].size()), vx::CP_SYSTEM, 0);
  basecensus::InfoRecord info(basecensus::kBasesInfoId);
  if (rc >= 0) rc = vx::detail::method<GetBasesInfoFn>(census, basecensus::kGetBasesInfo)(census, dir, &info);
  if (dir) k.close(dir);
  k.close(census);
  if (rc < 0) {
    vxmtool::print_error(args[0], rc);
    return 1;
  }
  void* split_fn = nullptr;
  uint32_t year = 0, month = 0, day = 0;
  rc = vx::ResolveImport(k.root(), &split_fn, vx::PID_KERNEL, vx::FID_DATETIME_SPLIT, vx::PID_GENERIC);
  if (rc >= 0 && split_fn) {
    const vx::tDATETIME dt = info.datetime;
    rc = reinterpret_cast<vx::DateTimeSplitFn>(split_fn)(&dt, &year, &month, &day, nullptr, nullptr, nullptr, nullptr);
  }
  if (rc < 0 || !split_fn) {
    vxmtool::print_error("cannot split the bases' date", rc < 0 ? rc : vx::RC_NOT_READY);
    return 1;
  }
  std::printf("latest update: %02u-%02u-%04u, total records: %u\n", day, month, year, info.count);
  return 0;
}

}  // namespace

VXMTOOL_COMMAND("census", "DIR", "newest date and total record count of the bases in DIR", &run_census);
