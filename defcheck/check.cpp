#include "check.h"

#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avengine/server/start_steps.h"
#include "common_files/exception.h"
#include "common_files/util/file.h"
#include "common_files/util/standard_output.h"
#include "socket_cleanup.h"
#include "vzqconfig/config.h"

namespace defcheck {

namespace {

// Every wait of the client library for the server (its start, the bases
// load, the bases information) gives up after this long, so a server that
// hangs cannot hang the tool: the check then fails with "Network error".
// Loading bases is the longest of them.
constexpr int kWaitLimitSeconds = 300;

const char kSocketPrefix[] = "defcheck_sm";
const char kSource[] = "defcheck/check";

namespace Out = CommonFiles::Util::StandardOutput;

}  // namespace

void SetEnvVar(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) {
    throw CommonFiles::Exception(std::string("Can't set ") + name, "void SetEnvVar(const char*, const char*)", kSource,
                                 __LINE__, CommonFiles::capture_backtrace());
  }
}

namespace {

// The steps of one check, in the order in which their objects come into
// being; leaving the scope releases them in reverse order (bases
// information, scan manager, which stops the server and waits for it,
// factory, configuration) before any handler of LoadAVBases runs.
// `socketPath` is the caller's: it outlives the objects of the check.
// False, with the bases not loaded, when standard output failed as the
// load was to begin: nobody would learn the outcome.
bool CheckBases(const std::string& bases, const std::string& configFile, std::string& socketPath) {
  VzqConfig::Config config(VzqConfig::CONFIG_INI, configFile.c_str(), true);
  config.Load();
  SetEnvVar("QX_PLUGINS_PATH", config.qxpluginspath.c_str());
  {
    // The reservation creates the file for a moment: no signal may end the
    // tool before the path is published for removal.
    HeldSignals held;
    socketPath = CommonFiles::Util::create_unique_file(config.temppath.c_str(), kSocketPrefix);
    if (!PublishSocketPath(socketPath.c_str())) {
      throw std::length_error("socket path too long: " + socketPath);
    }
  }
  AvEngine::Server::RunStartStepHook(AvEngine::Server::StartStep::kPathReserved);
  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(kWaitLimitSeconds);
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager =
      factory.CreateAttachedScanManager(socketPath.c_str(), config.temppath.c_str());
  Out::Print("AV bases loading was started.\n");
  // Whoever watches the tool through a pipe sees the start before the load.
  if (!Out::Flush()) return false;
  manager->ReloadBases(bases.c_str());
  const AvEngine::BasesInfo info = manager->GetBasesInfo();
  const AvEngine::LatestUpdate update = info.LatestUpdate();
  return Out::Print("AV bases are OK, latest update: %02d-%02d-%04d, total records: %d.\n", update.day, update.month,
                    update.year, info.RecordCount());
}

}  // namespace

int LoadAVBases(const std::string& bases, const std::string& configFile) {
  std::string socketPath;
  int result = 1;
  try {
    if (CheckBases(bases, configFile, socketPath)) result = 0;
  } catch (const AvEngine::Exception& e) {
    Out::Print("Error loading AV bases: %s\n", e.Description());
  } catch (const std::exception& e) {
    Out::Print("Error loading AV bases: %s\n", e.what());
  } catch (...) {
    Out::Print("Error loading AV bases\n");
  }
  // The server has ended by now: its socket path goes on every way out.
  RemoveSocketPath();
  return result;
}

}  // namespace defcheck
