// What every plug-in of the build hands the kernel when it is loaded: ids,
// version, vid, hook slots, the method table (count and null entries),
// property rows in table order (id, mode, size, value or offset, constant
// contents, getter and setter), data size, flags, exports and the DllMain
// outcome.  The listing must equal registrations.golden in this directory,
// so that a change of how the plug-ins register cannot change what they
// register.
//
// To look at a new listing, run the test with VXM_REGISTRATIONS_OUT=<file>:
// the listing of the build is written there as well.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin_test.h"

namespace {

using namespace vx;

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

std::string hook_slots(const HookTable& h) {
  const struct {
    bool set;
    const char* name;
  } slots[] = {
      {h.detect != nullptr, "Detect"},   {h.construct != nullptr, "Construct"},
      {h.init != nullptr, "Init"},       {h.finish_init != nullptr, "FinishInit"},
      {h.reserved4 != nullptr, "4"},     {h.close != nullptr, "Close"},
      {h.free != nullptr, "Free"},       {h.reserved7 != nullptr, "7"},
      {h.reserved8 != nullptr, "8"},     {h.reserved9 != nullptr, "9"},
      {h.message != nullptr, "Message"}, {h.reserved11 != nullptr, "11"},
  };
  std::string out;
  for (const auto& s : slots) {
    if (!s.set) continue;
    if (!out.empty()) out += ',';
    out += s.name;
  }
  return out.empty() ? "none" : out;
}

// The value word as the mode says: a constant, the bytes of a constant, the
// string a variable points to, or an offset into the per-object data.
std::string prop_value(const PropEntry& e) {
  const bool direct = !e.getter && !e.setter;
  if (direct && e.mode & 0x40) {
    const char* const* var = reinterpret_cast<const char* const*>(e.value);
    return std::string("str:\"") + (var && *var ? *var : "") + "\"";
  }
  if (direct && (e.mode & PM_CONST_PTR) == PM_CONST_PTR) {
    const auto* p = reinterpret_cast<const unsigned char*>(e.value);
    std::string out = "bytes:";
    for (uint32_t i = 0; p && i < e.size; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", p[i]);
      out += b;
    }
    return out;
  }
  return hex(e.value);
}

std::string listing(const std::vector<vxk::ModuleReport>& modules) {
  std::ostringstream out;
  for (const auto& m : modules) {
    std::string file = m.file.substr(m.file.find_last_of('/') + 1);
    out << "module " << file << " loaded=" << m.loaded << " return=" << m.entry_return << " result=" << m.result
        << "\n";
    for (const auto& x : m.exports) out << "  export pid=" << x.pid << " count=" << x.count << "\n";
    for (const auto& r : m.registrations) {
      out << "  register iid=" << r.iid << " pid=" << r.pid << " subtype=" << r.subtype << " version=" << r.version
          << " vid=" << r.vid << " data=" << r.data_size << " flags=" << hex(r.flags) << " class=" << r.class_based
          << " desc=\"" << r.description << "\"\n";
      out << "    hooks " << hook_slots(r.hooks) << "\n";
      out << "    methods " << r.method_count << " [";
      for (size_t i = 0; i < r.methods.size(); ++i) out << (r.methods[i] ? 'f' : '0');
      out << "]\n";
      out << "    props " << r.prop_count << "\n";
      for (const PropEntry& e : r.props) {
        out << "      " << hex(e.id) << " mode=" << hex(e.mode) << " size=" << e.size << " value=" << prop_value(e)
            << " get=" << (e.getter != nullptr) << " set=" << (e.setter != nullptr) << "\n";
      }
    }
  }
  return out.str();
}

class RegistrationsTest : public vxmtest::PluginTest {};

TEST_F(RegistrationsTest, EveryPluginRegistersTheTablesOfTheListing) {
  // The plug-ins of the build, in name order (VXM_PLUGIN_NAMES: a,b,...).
  std::vector<vxk::ModuleReport> modules;
  std::istringstream names(VXM_PLUGIN_NAMES);
  for (std::string name; std::getline(names, name, ',');) {
    modules.push_back(kernel.load_module(std::string(VX_PLUGIN_DIR) + "/" + name + ".vxm"));
  }
  ASSERT_FALSE(modules.empty());
  const std::string actual = listing(modules);
  if (const char* path = std::getenv("VXM_REGISTRATIONS_OUT")) std::ofstream(path) << actual;

  std::ifstream in(VXM_REGISTRATIONS_GOLDEN);
  ASSERT_TRUE(in) << "cannot read " << VXM_REGISTRATIONS_GOLDEN;
  std::stringstream expected;
  expected << in.rdbuf();

  // Line by line, so that a difference names its place.
  std::istringstream a(actual), e(expected.str());
  std::string la, le, module;
  for (int line = 1;; ++line) {
    bool ga = static_cast<bool>(std::getline(a, la));
    bool ge = static_cast<bool>(std::getline(e, le));
    if (!ga && !ge) break;
    if (ga && la.rfind("module ", 0) == 0) module = la;
    ASSERT_EQ(ga, ge) << "line " << line << (ga ? ": extra line " + la : ": missing line " + le);
    ASSERT_EQ(la, le) << "line " << line << " (" << module << ")";
  }
}

}  // namespace
