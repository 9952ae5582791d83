/*
 * Turns the command line into a vxsoak::Options and returns what vxsoak::Run makes of it. Two
 * tables, one of numbers with their ranges and one of texts, drive both the list given to
 * getopt_long and the storing of the values. Defaults go in before parsing, so an option given
 * overrides them; conversions to integers and the default output directory come after it.
 */
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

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

// Takes the text only when strtod consumes all of it, so "10m" is refused at the "m". The range
// test is a negated success so that NaN, which fails both comparisons, is refused too. On failure
// `out` keeps its old value.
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
  // The table stores through double pointers, so these options are parsed as doubles and converted
  // after the loop.
  double clients = o.clients, scanners = o.scanners, seed = 0;
  struct Numeric {
    char const* name;
    double min, max;
    double* value;
  } const numbers[] = {
      {"minutes", 0, 24 * 60, &o.minutes}, {"clients", 1, 64, &clients},          {"scanners", 1, 64, &scanners},
      {"idle", 0, 3600, &o.idleSeconds},   {"reload", 0.1, 3600, &o.reloadEvery}, {"kill", 0.1, 3600, &o.killEvery},
      {"stop", 0.1, 3600, &o.stopEvery},   {"drop", 0.1, 3600, &o.dropEvery},     {"seed", 0, 1e15, &seed}};
  struct Text {
    char const* name;
    std::string* value;
  } const texts[] = {
      {"out", &o.out}, {"vxscan", &o.vxscan}, {"bases", &o.bases}, {"plugins", &o.plugins}, {"corpus", &o.corpus}};
  std::size_t const kNumbers = std::size(numbers), kTexts = std::size(texts);
  std::vector<option> longs;
  // A null flag and a zero value make getopt_long return 0 for every known option, and `at` tells
  // which it was. The order of numbers, texts and help must match the index arithmetic below:
  // --vxscan is entry 10, hence texts[10 - 9], the second row.
  for (auto const& n : numbers) longs.push_back({n.name, required_argument, nullptr, 0});
  for (auto const& t : texts) longs.push_back({t.name, required_argument, nullptr, 0});
  longs.push_back({"help", no_argument, nullptr, 0});
  longs.push_back({nullptr, 0, nullptr, 0});
  int at = 0;
  for (int c; (c = getopt_long(argc, argv, "", longs.data(), &at)) != -1;) {
    std::size_t const i = static_cast<std::size_t>(at);
    bool ok = c == 0;
    if (ok && i < kNumbers) ok = Number(optarg, numbers[i].min, numbers[i].max, *numbers[i].value);
    if (ok && i >= kNumbers && i < kNumbers + kTexts) *texts[i - kNumbers].value = optarg;
    if (ok && i == kNumbers + kTexts) {
      std::fputs(kUsage, stdout);
      return 0;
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
  // Fractions are dropped, so 2.7 clients become 2. A whole seed up to 1e15 is below 2^53 and
  // passes through the double exactly.
  o.clients = static_cast<int>(clients);
  o.scanners = static_cast<int>(scanners);
  o.seed = static_cast<uint64_t>(seed);
  // An empty --out argument gets the default as well.
  if (o.out.empty()) o.out = DefaultOut();
  return vxsoak::Run(o);
}
