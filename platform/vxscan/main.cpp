#include <clocale>
#include <csignal>
#include <cstdio>

#include "common_files/ipc/signal_cleanup.h"
#include "common_files/util/standard_descriptors.h"
#include "common_files/util/standard_output.h"
#include "vxscan.h"

namespace {

namespace Out = CommonFiles::Util::StandardOutput;

int RunVxscan(int argc, char** argv) {
  // Names pass through wide text in the engine: the environment's character
  // set keeps them as they are.
  std::setlocale(LC_CTYPE, "");
  // A broken connection to the server is an error of the call that meets it,
  // not the end of vxscan.  So are a reader of the report that has gone and a
  // report that outgrows a file-size limit: the write fails, and vxscan ends
  // the run and stops its server; then it says so, or, for a reader that has
  // gone, ends by SIGPIPE where that was its default action (main).
  Out::IgnoreSigpipe();
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGINT, SIGTERM and SIGHUP end vxscan the way they end a program, after
  // its server (one it forked, never one given with -a), the processes below
  // that and its files have gone.  The server ignores SIGTERM and is killed
  // at once, whatever state it is in (a server that has stopped answering
  // would not take SIGTERM): the cleanup removes the sockets it bound.
  namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
  (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
  (void)SignalCleanup::AdoptDescendants();
  vxscan::Options options;
  std::string error;
  if (!vxscan::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "vxscan: %s\n%sTry 'vxscan --help'.\n", error.c_str(),
                 vxscan::CommandLine().Synopsis().c_str());
    return 2;
  }
  if (options.help || options.version) {
    Out::Put(options.help ? vxscan::CommandLine().Help() : vxscan::CommandLine().Version());
    return 0;
  }
  return vxscan::Run(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (!CommonFiles::Util::HoldClosedStandardDescriptors("vxscan")) return 2;
  // A report that was not written whole fails the run: "vxscan: standard
  // output: CAUSE" and status 2.  A reader that has gone ends vxscan by
  // SIGPIPE instead, in silence, as a pipeline expects of `vxscan | head`,
  // unless vxscan was started with SIGPIPE ignored.
  return Out::Finish("vxscan", RunVxscan(argc, argv), 2, Out::ReaderGone::kSigpipe);
}
