// defcheck: checks one set of anti-virus bases.  It reads and validates the
// service configuration, exports the configured plug-in directory in
// QX_PLUGINS_PATH, starts a scan-manager server (a fork of itself) on a fresh
// socket path in the configured temporary directory, has it load the bases
// of the directory given with -b and prints their date and record count.
// Exit status 0 when the bases loaded, 1 otherwise.
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "common_files/exception.h"
#include "common_files/util/file.h"
#include "socket_cleanup.h"
#include "vzqconfig/config.h"

namespace {

// Every wait of the client library for the server (its start, the bases
// load, the bases information) gives up after this long, so a server that
// hangs cannot hang the tool: the check then fails with "Network error".
// Loading bases is the longest of them.
constexpr int kWaitLimitSeconds = 300;

const char kSocketPrefix[] = "defcheck_sm";
const char kSource[] = "defcheck/main";

void usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s [options]\n Where options are:\n -h           Show this help\n -b path      AV bases "
               "path\n -c filename  Load specified configuration file\n",
               program);
}

void SetEnvVar(const char* name, const char* value) {
  if (::setenv(name, value, 1) != 0) {
    throw CommonFiles::Exception(std::string("Can't set ") + name, "void SetEnvVar(const char*, const char*)", kSource,
                                 __LINE__, CommonFiles::capture_backtrace());
  }
}

// The steps of one check, in the order in which their objects come into
// being; leaving the scope releases them in reverse order (bases
// information, scan manager, which stops the server and waits for it,
// factory, configuration) before any handler of LoadAVBases runs.
// `socketPath` is the caller's: it outlives the objects of the check.
void CheckBases(const std::string& bases, const std::string& configFile, std::string& socketPath) {
  VzqConfig::Config config(VzqConfig::CONFIG_INI, configFile.c_str(), true);
  config.Load();
  SetEnvVar("QX_PLUGINS_PATH", config.qxpluginspath.c_str());
  {
    // The reservation creates the file for a moment: no signal may end the
    // tool before the path is published for removal.
    defcheck::HeldSignals held;
    socketPath = CommonFiles::Util::create_unique_file(config.temppath.c_str(), kSocketPrefix);
    if (!defcheck::PublishSocketPath(socketPath.c_str())) {
      throw std::length_error("socket path too long: " + socketPath);
    }
  }
  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(kWaitLimitSeconds);
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager =
      factory.CreateAttachedScanManager(socketPath.c_str(), config.temppath.c_str());
  std::printf("AV bases loading was started.\n");
  // Whoever watches the tool through a pipe sees the start before the load.
  std::fflush(stdout);
  manager->ReloadBases(bases.c_str());
  const AvEngine::BasesInfo info = manager->GetBasesInfo();
  const AvEngine::LatestUpdate update = info.LatestUpdate();
  std::printf("AV bases are OK, latest update: %02d-%02d-%04d, total records: %d.\n", update.day, update.month,
              update.year, info.RecordCount());
}

int LoadAVBases(const std::string& bases, const std::string& configFile) {
  std::string socketPath;
  int result = 1;
  try {
    CheckBases(bases, configFile, socketPath);
    result = 0;
  } catch (const AvEngine::Exception& e) {
    std::printf("Error loading AV bases: %s\n", e.Description());
  } catch (const std::exception& e) {
    std::printf("Error loading AV bases: %s\n", e.what());
  } catch (...) {
    std::printf("Error loading AV bases\n");
  }
  // The server has ended by now: its socket path goes on every way out.
  defcheck::RemoveSocketPath();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  (void)defcheck::InstallSocketCleanup();

  const char* program = argc > 0 ? argv[0] : "defcheck";
  if (argc <= 2) {
    usage(program);
    return 1;
  }
  std::string bases, configFile;
  for (int opt; (opt = ::getopt(argc, argv, "hb:B:c:C")) != -1;) {
    switch (opt) {
      case 'b':
        if (optarg) bases = optarg;
        break;
      case 'c':
      case 'C':
        if (optarg) configFile = optarg;
        break;
      case 'h':
        usage(program);
        return 1;
      default:
        std::printf("Unrecognized option '%c'\n", opt == 'B' ? 'B' : optopt);
        std::fflush(stdout);
        usage(program);
        return 1;
    }
  }
  if (configFile.empty() || bases.empty()) {
    usage(program);
    return 1;
  }
  return LoadAVBases(bases, configFile);
}
