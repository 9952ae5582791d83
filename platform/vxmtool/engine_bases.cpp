/*
 * Starts the engine in this process and loads a directory's bases into it. The load reports to a
 * callback object, whose flag decides whether the caller keeps the factory and manager or gets the
 * cause as text.
 */
#include "engine_bases.h"

#include <stdlib.h>

#include <exception>

#include "avengine/errors.h"
#include "vxtools/scan_walk.h"

namespace vxmtool {

namespace {
struct LoadOutcome : AvEngine::IReloadBasesCallback {
  bool ok = false;
  // Stands if neither callback runs, so that such a load still fails with a text.
  AvEngine::LoadBasesFailedReason::Type reason = AvEngine::LoadBasesFailedReason::UnknownError;
  void LoadBasesSucceeded() override { ok = true; }
  void LoadBasesFailed(AvEngine::LoadBasesFailedReason::Type r) override { reason = r; }
};

// "AvBasesLoadError: Corrupted av bases" without the class's name.
std::string load_error_text(AvEngine::LoadBasesFailedReason::Type reason) {
  // The error is built for its description alone, not thrown; a text without ": " is returned
  // whole.
  const std::string text = AvEngine::AvBasesLoadError(reason, "vxmtool", __FILE__, __LINE__).Description();
  const size_t colon = text.find(": ");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}
}  // namespace

bool load_engine_bases(const Context& ctx, const std::string& dir, EngineBases* out, std::string* why) {
  // The binding loads the kernel through loader.so of the plug-in directory.
  ::setenv("QX_PLUGINS_PATH", ctx.plugin_dir().c_str(), 1);
  try {
    out->factory = std::make_unique<AvEngine::Server::AVSScannerFactory>(vxtools::TempDirectory().c_str());
    out->manager = out->factory->CreateBasesManager();
    LoadOutcome load;
    out->manager->LoadBases(dir.c_str(), load);
    if (load.ok) return true;
    *why = load_error_text(load.reason);
  } catch (const AvEngine::Error& e) {
    *why = std::string("the engine does not start: ") + e.Description();
  } catch (const std::exception& e) {
    *why = std::string("the engine does not start: ") + e.what();
  }
  // Exceptions end here too, perhaps before the manager was set. The manager goes before the
  // factory that made it, and *out is left empty.
  out->manager.reset();
  out->factory.reset();
  return false;
}

}  // namespace vxmtool
