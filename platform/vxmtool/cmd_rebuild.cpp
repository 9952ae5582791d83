// vxmtool rebuild ARCHIVE OUT [--delete NAME]... [--replace NAME=FILE]...:
// builds the change list that the scanning engine would pass and has the
// archive's reader write the changed archive to OUT.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "archive.h"
#include "framework/miniarchiver.h"
#include "vxmtool.h"

namespace {

int run_rebuild(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> pos, deletes;
  std::vector<std::pair<std::string, std::string>> replaces;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--delete" && i + 1 < args.size()) {
      deletes.push_back(args[++i]);
    } else if (args[i] == "--replace" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        vxmtool::print_error("--replace wants NAME=FILE");
        return 2;
      }
      replaces.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      pos.push_back(args[i]);
    }
  }
  if (pos.size() != 2) {
    vxmtool::print_error("usage: vxmtool rebuild ARCHIVE OUT [--delete NAME]... [--replace NAME=FILE]...");
    return 2;
  }
  vxk::Kernel& k = ctx.kernel();
  vx::hOBJ file = nullptr, reader = nullptr;
  if (int s = vxmtool::arch::open_archive(ctx, pos[0], &file, &reader)) return s;
  std::vector<vxmtool::arch::EntryInfo> entries;
  vx::rc_t r = vxmtool::arch::list_entries(reader, &entries);
  if (vx::failed(r)) {
    vxmtool::print_error(vxmtool::printable(pos[0]), r);
    k.close(file);
    return 1;
  }
  std::map<std::string, uint64_t> ids;
  for (const auto& e : entries) ids.emplace(e.name, e.id);
  vx::hOBJ changes = nullptr;
  r = k.create(k.root(), &changes, vx::IID_CHANGE_LIST, vx::PID_CHANGE_LIST, true);
  if (vx::failed(r)) {
    vxmtool::print_error("change list", r);
    k.close(file);
    return 1;
  }
  int status = 0;
  std::vector<vx::hOBJ> streams;
  for (const auto& n : deletes) {
    auto it = ids.find(n);
    if (it == ids.end()) {
      vxmtool::print_error(vxmtool::printable(n) + ": no such entry");
      status = 1;
    } else {
      vx::changelist::SetDeleted(changes, it->second);
    }
  }
  for (const auto& [n, path] : replaces) {
    auto it = ids.find(n);
    vx::hOBJ s = nullptr;
    if (it == ids.end()) {
      vxmtool::print_error(vxmtool::printable(n) + ": no such entry");
      status = 1;
    } else if (vx::failed(r = vxmtool::open_input(ctx, path, &s))) {
      vxmtool::print_error(vxmtool::printable(path), r);
      status = 1;
    } else {
      streams.push_back(s);
      vx::changelist::SetReplaced(changes, it->second, s);
    }
  }
  vx::hOBJ out = nullptr;
  if (status == 0) {
    r = vxmtool::open_output(ctx, pos[1], &out);
    if (vx::failed(r)) {
      vxmtool::print_error(vxmtool::printable(pos[1]), r);
      status = 1;
    } else {
      r = vx::archiver::Rebuild(reader, changes, out);
      if (vx::failed(r)) {
        vxmtool::print_error(vxmtool::printable(pos[0]) + ": rebuild", r);
        status = 1;
      }
      k.close(out);
      if (status) std::remove(pos[1].c_str());
    }
  }
  for (vx::hOBJ s : streams) k.close(s);
  k.close(changes);
  k.close(file);
  return status;
}

}  // namespace

VXMTOOL_COMMAND("rebuild", "ARCHIVE OUT [--delete NAME]... [--replace NAME=FILE]...",
                "write an archive with entries deleted or replaced", &run_rebuild);
