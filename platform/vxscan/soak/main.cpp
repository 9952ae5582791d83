#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "soak.h"

namespace {

char const kUsage[] =
    "usage: vxsoak [OPTION]...\n"
    "  --minutes M     how long clients run and disturbances come (default 10)\n"
    "  --clients N     clients at a time (default 8)\n"
    "  --scanners N    scanners of each client (default 4)\n"
    "  --idle S        idle seconds after the soak whose server CPU is measured (default 60)\n"
    "  --reload S      mean seconds between bases reloads (default 3)\n"
    "  --kill S        mean seconds between scanner kills (default 4)\n"
    "  --stop S        mean seconds between scanner stops (default 4)\n"
    "  --drop S        mean seconds between dropped clients (default 12)\n"
    "  --seed N        seed of the random choices (default: from the clock)\n"
    "  --out DIR       where the passes' output and soak.log go (default: soak-DATE in the build)\n"
    "  --vxscan FILE   the client program (default: the build's vxscan)\n"
    "  --bases DIR     bases to load and reload (default: the build's sample bases)\n"
    "  --plugins DIR   the server's plug-in directory (default: the build's)\n"
    "  --corpus DIR    what every pass scans (default: testdata/corpus)\n";

bool Number(char const* text, double min, double max, double& out) {
  char* end = nullptr;
  double const v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= min && v <= max)) return false;
  out = v;
  return true;
}

std::string DefaultOut() {
  char stamp[32];
  std::time_t const now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  return std::string(VXSOAK_BUILD_DIR) + "/soak-" + stamp;
}

}  // namespace

int main(int argc, char** argv) {
  vxsoak::Options o;
  o.vxscan = VXSOAK_VXSCAN;
  o.bases = VXSOAK_SAMPLE_BASES;
  o.plugins = VXSOAK_PLUGIN_DIR;
  o.corpus = VXSOAK_CORPUS;
  option const longs[] = {{"minutes", required_argument, nullptr, 'm'}, {"clients", required_argument, nullptr, 'c'},
                          {"scanners", required_argument, nullptr, 'j'}, {"idle", required_argument, nullptr, 'i'},
                          {"reload", required_argument, nullptr, 'r'},  {"kill", required_argument, nullptr, 'k'},
                          {"stop", required_argument, nullptr, 's'},    {"drop", required_argument, nullptr, 'd'},
                          {"seed", required_argument, nullptr, 'S'},    {"out", required_argument, nullptr, 'o'},
                          {"vxscan", required_argument, nullptr, 'V'},  {"bases", required_argument, nullptr, 'b'},
                          {"plugins", required_argument, nullptr, 'p'}, {"corpus", required_argument, nullptr, 'C'},
                          {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", longs, nullptr)) != -1;) {
    double n = 0;
    bool ok = true;
    switch (c) {
      case 'm': ok = Number(optarg, 0, 24 * 60, o.minutes); break;
      case 'i': ok = Number(optarg, 0, 3600, o.idleSeconds); break;
      case 'r': ok = Number(optarg, 0.1, 3600, o.reloadEvery); break;
      case 'k': ok = Number(optarg, 0.1, 3600, o.killEvery); break;
      case 's': ok = Number(optarg, 0.1, 3600, o.stopEvery); break;
      case 'd': ok = Number(optarg, 0.1, 3600, o.dropEvery); break;
      case 'c':
        ok = Number(optarg, 1, 64, n);
        o.clients = static_cast<int>(n);
        break;
      case 'j':
        ok = Number(optarg, 1, 64, n);
        o.scanners = static_cast<int>(n);
        break;
      case 'S':
        ok = Number(optarg, 0, 1e15, n);
        o.seed = static_cast<uint64_t>(n);
        break;
      case 'o': o.out = optarg; break;
      case 'V': o.vxscan = optarg; break;
      case 'b': o.bases = optarg; break;
      case 'p': o.plugins = optarg; break;
      case 'C': o.corpus = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: ok = false;
    }
    if (!ok) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (optind != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (o.out.empty()) o.out = DefaultOut();
  return vxsoak::Run(o);
}
