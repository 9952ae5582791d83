// Every plug-in of the bases and service group loads, exports DllMain alone
// and registers exactly the interfaces and function tables its callers look
// for.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/ids.h"
#include "vxkernel/kernel.h"

namespace {

// The rows of the table below fill these fields by position, so their order must not change
// without the rows. The 32-bit ids sit next to each other and the compiler would not notice a
// swap.
struct Reg {
  uint32_t iid, pid, subtype, version, vid, methods, props, flags;
  const char* description;
};

// Registrations and exports are compared by index, so both lists must follow the order in which
// the module reports them.
struct Module {
  const char* file;
  std::vector<Reg> regs;
  std::vector<std::pair<uint32_t, uint32_t>> exports;  // {pid, count}
};

// Gives back the command's output, or an empty string if it could not be started. The exit status
// is not looked at, so the tests judge by the text alone.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

TEST(Registrations, Table) {
  using namespace vx;
  // A module may register interfaces, export function tables or do both, as drivelist does. An
  // empty list is a check too: it demands that the module reports none of that kind.
  const Module modules[] = {
      {"basecensus", {{IID_BASECENSUS, PID_BASECENSUS, 0, 1, 90, 2, 0, 0x100, ""}}, {}},
      {"exeprobe", {}, {{PID_EXEPROBE, 8}}},
      {"vicar",
       {{IID_IO, PID_VICAR, 0, 1, 67, 5, 15, 0, "substed io"},
        {IID_OBJPTR, PID_VICAR, 0, 1, 67, 10, 15, 0, "for enumerationg saved subst io"}},
       {}},
      {"keymirror",
       {{IID_REGISTRY, PID_KEYMIRROR, 0, 1, 100, 23, 12, 0, "presents key of some registry as registry itself"}},
       {}},
      {"tallybox", {{IID_TALLYBOX, PID_TALLYBOX, 0, 1, 65, 3, 2, 0x100, "Hash container"}}, {}},
      {"ranker", {{IID_COMPARE, PID_RANKER, 1, 1, 70, 1, 3, 0, "Standard Compare tQWORD"}}, {}},
      {"boxranker", {{IID_COMPARE, PID_BOXRANKER, 0, 1, 65, 1, 3, 0, "Hash Container Compare Plugin"}}, {}},
      {"drivelist", {{IID_OBJPTR, PID_DRIVELIST, 0, 1, 1672, 10, 6, 0, "Enumerator of volumes"}}, {{PID_DRIVELIST, 2}}},
      {"baredisk", {}, {{PID_BAREDISK, 12}}},
  };
  for (const Module& m : modules) {
    SCOPED_TRACE(m.file);
    const std::string path = std::string(VX_PLUGIN_DIR) + "/" + m.file + ".vxm";
    // A new kernel for each module keeps one module's registrations and memory from showing up in
    // the next one's checks.
    vxk::Kernel k;
    const vxk::ModuleReport r = k.load_module(path);
    ASSERT_TRUE(r.ok()) << r.error;
    // This has to stop the test on a mismatch, since the loop below indexes the reported list by
    // the expected size.
    ASSERT_EQ(r.registrations.size(), m.regs.size());
    for (size_t i = 0; i < m.regs.size(); ++i) {
      const vxk::RegistrationInfo& got = r.registrations[i];
      const Reg& want = m.regs[i];
      EXPECT_EQ(got.iid, want.iid);
      EXPECT_EQ(got.pid, want.pid);
      EXPECT_EQ(got.subtype, want.subtype);
      EXPECT_EQ(got.version, want.version);
      EXPECT_EQ(got.vid, want.vid);
      EXPECT_EQ(got.method_count, want.methods);
      EXPECT_EQ(got.prop_count, want.props);
      EXPECT_EQ(got.flags, want.flags);
      EXPECT_EQ(got.description, want.description);
    }
    ASSERT_EQ(r.exports.size(), m.exports.size());
    for (size_t i = 0; i < m.exports.size(); ++i) {
      EXPECT_EQ(r.exports[i].pid, m.exports[i].first);
      EXPECT_EQ(r.exports[i].count, m.exports[i].second);
    }
    // Shutting down first lets the next line show that the module left no memory behind.
    k.shutdown();
    EXPECT_EQ(k.live_blocks(), 0u);
    // Nothing but the entry point is visible to the loader.
    EXPECT_EQ(Shell("nm -D --defined-only " + path + " | awk '{print $3}'"), "DllMain\n");
  }
}

// Runs the command-line tool over the whole plug-in directory and looks for each file name in its
// output, with error output included so that a failure message shows the cause.
TEST(Registrations, VxmtoolPluginsLoadsEveryOne) {
  const std::string out = Shell(std::string(VX_VXMTOOL) + " plugins " + VX_PLUGIN_DIR + " 2>&1");
  for (const char* name :
       {"basecensus", "exeprobe", "vicar", "keymirror", "tallybox", "ranker", "boxranker", "drivelist", "baredisk"}) {
    EXPECT_NE(out.find(std::string(name) + ".vxm"), std::string::npos) << name << "\n" << out;
  }
}
