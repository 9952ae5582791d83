#include <clocale>
#include <csignal>
#include <cstdio>

#include "common_files/ipc/signal_cleanup.h"
#include "vxscan.h"

int main(int argc, char** argv) {
  // Names pass through wide text in the engine: the environment's character
  // set keeps them as they are.
  std::setlocale(LC_CTYPE, "");
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP end vxscan the way they end a program, after
  // its server (one it forked, never one given with -a), the processes below
  // that and its files have gone.
  namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
  (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kTakesTerm);
  (void)SignalCleanup::AdoptDescendants();
  vxscan::Options options;
  std::string error;
  if (!vxscan::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "vxscan: %s\n%sTry 'vxscan --help'.\n", error.c_str(),
                 vxscan::CommandLine().Synopsis().c_str());
    return 2;
  }
  if (options.help || options.version) {
    std::fputs((options.help ? vxscan::CommandLine().Help() : vxscan::CommandLine().Version()).c_str(), stdout);
    return 0;
  }
  return vxscan::Run(options);
}
