// The engine binding in this process with the bases of a directory loaded
// the way the scan-manager server loads them (bases manager, engine,
// kernel through loader.so of the plug-in directory): whatever the engine
// refuses, defcheck refuses too.
#pragma once

#include <memory>
#include <string>

#include "avs_qxava/avs_bases_manager.h"
#include "vxmtool.h"

namespace vxmtool {

struct EngineBases {
  std::unique_ptr<AvEngine::Server::AVSScannerFactory> factory;
  std::shared_ptr<AvEngine::Server::IBasesManager> manager;  // the kernel stays loaded while it lives
};

// Loads the bases of `dir`.  True with *out holding the loaded engine;
// false with *why in defcheck's words ("Corrupted av bases", or the
// engine's start failure).
bool load_engine_bases(const Context& ctx, const std::string& dir, EngineBases* out, std::string* why);

}  // namespace vxmtool
