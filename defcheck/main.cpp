// defcheck: checks one set of anti-virus bases.  It reads and validates the
// service configuration, exports the configured plug-in directory in
// QX_PLUGINS_PATH, starts a scan-manager server (a fork of itself) on a fresh
// socket path in the configured temporary directory, has it load the bases
// of the directory given with -b and prints their date and record count.
// Exit status 0 when the bases loaded and their information was printed, 1
// otherwise; a standard output that cannot be written is also said on
// standard error ("defcheck: standard output: CAUSE").
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "check.h"
#include "common_files/util/standard_descriptors.h"
#include "common_files/util/standard_output.h"
#include "socket_cleanup.h"

namespace {

namespace Out = CommonFiles::Util::StandardOutput;

void usage(const char* program) {
  std::fprintf(stderr,
               "Usage: %s [options]\n Where options are:\n -h           Show this help\n -b path      AV bases "
               "path\n -c filename  Load specified configuration file\n",
               program);
}

int RunDefcheck(int argc, char** argv) {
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
        Out::Print("Unrecognized option '%c'\n", opt == 'B' ? 'B' : optopt);
        Out::Flush();
        usage(program);
        return 1;
    }
  }
  if (configFile.empty() || bases.empty()) {
    usage(program);
    return 1;
  }
  return defcheck::LoadAVBases(bases, configFile);
}

}  // namespace

int main(int argc, char** argv) {
  if (!CommonFiles::Util::HoldClosedStandardDescriptors("defcheck")) return 1;
  return Out::Finish("defcheck", RunDefcheck(argc, argv), 1);
}
