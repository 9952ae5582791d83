// vxpeers: `vxmtool extract` against the installed programs that read the
// same archives, on data made here the same way on every machine, and the
// timer of the benchmark scripts.
//
//   vxpeers [--rounds N] [--data DIR] [--fresh] [ROW...]
//       makes the archives of the rows named (all rows without a name) in
//       DIR, unless they are there already (--fresh makes them again),
//       checks that every program writes the same entries as vxmtool, then
//       times each row in N rounds (default 5) and prints, per row, every
//       command's wall time, CPU time and peak memory, and our time over
//       each peer's as the median of the per-round ratios with their
//       spread; at the end the table of the rows.
//   vxpeers --list
//       the rows.
//   vxpeers time [--rounds N] [--best] COMMAND...
//       runs the shell commands interleaved for N rounds (default 3) and
//       prints, for each in turn, its median wall seconds (--best: the
//       shortest).
//
// `vxmtool extract` writes every entry and computes its MD5.  Each peer
// runs in two forms: "write-only" as it is, and "hashing" followed by
// md5sum over what it wrote, so that it does the same work as vxmtool.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vxbench/data.h"
#include "vxbench/timing.h"
#include "vxtest/cab_walk.h"
#include "vxtest/command.h"

namespace {

namespace fs = std::filesystem;
using vxbench::Command;
using vxbench::Run;
using vxtest::quote;

constexpr uint64_t kMB = 1000 * 1000;
constexpr uint64_t kPart = 10 * kMB;  // large inputs are cut into files of this size
constexpr size_t kSmallEntry = 8192;

// ------------------------------------------------------------------ peers

struct Peer {
  const char* name;
  // Shell line that extracts archive %A into directory %D.
  const char* extract;
};

const Peer kCabextract{"cabextract", "cabextract -q -d %D %A"};
const Peer k7z{"7z", "7z x -bd -y -o%D %A"};
const Peer kUnzip{"unzip", "unzip -q -o %A -d %D"};
const Peer kBsdtar{"bsdtar", "bsdtar -xf %A -C %D"};
const Peer kArj{"arj", "cd %D && arj x -y %A"};
const Peer kLhasa{"lhasa", "cd %D && lhasa xq %A"};

std::string fill(std::string pattern, const std::string& archive, const std::string& dir) {
  for (size_t p; (p = pattern.find("%A")) != std::string::npos;) pattern.replace(p, 2, quote(archive));
  for (size_t p; (p = pattern.find("%D")) != std::string::npos;) pattern.replace(p, 2, quote(dir));
  return pattern;
}

std::string md5_of_tree(const std::string& dir) { return "find " + quote(dir) + " -type f -exec md5sum {} +"; }

bool have(const std::string& tool) {
  return vxbench::run_once(vxbench::shell("command -v " + quote(tool))).status == 0;
}

// ------------------------------------------------------------- the data

class Maker {
 public:
  explicit Maker(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  const vxbench::RepositoryBytes& text() {
    if (!text_) text_ = std::make_unique<vxbench::RepositoryBytes>();
    return *text_;
  }
  // A fresh scratch directory for the inputs of one archive.
  std::string scratch() {
    const std::string s = dir_ + "/scratch";
    std::error_code ec;
    fs::remove_all(s, ec);
    fs::create_directories(s, ec);
    return s;
  }
  // `count` files of `size` bytes of the repository's bytes, one after the
  // other, named by `stem` and their number.
  bool files(const std::string& in, unsigned count, uint64_t size, const char* stem) {
    for (unsigned k = 0; k < count; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/%s%05u.txt", stem, k);
      if (!vxbench::write_file(in + name, text().bytes(uint64_t{k} * size, static_cast<size_t>(size)))) return false;
    }
    return text().size() != 0;
  }
  static bool sh(const std::string& line) { return vxbench::run_once(vxbench::shell(line)).status == 0; }

 private:
  std::string dir_;
  std::unique_ptr<vxbench::RepositoryBytes> text_;
};

using MakeFn = std::function<bool(Maker&, const std::string& archive)>;

// The inputs as files, then an archiver over them in their directory.
MakeFn pack(unsigned count, uint64_t size, const char* stem, std::string archiver) {
  return [=](Maker& m, const std::string& archive) {
    const std::string in = m.scratch();
    return m.files(in, count, size, stem) &&
           Maker::sh("cd " + quote(in) + " && " + fill(archiver, archive, in) + " >/dev/null 2>&1");
  };
}

MakeFn gcab(unsigned count, uint64_t size, const char* stem) {
  return pack(count, size, stem, "gcab -cz %A *.txt");
}
MakeFn zip(unsigned count, uint64_t size, const char* stem) { return pack(count, size, stem, "zip -6 -q %A *.txt"); }

// Three copies of the LZX folder of the corpus's large-files-cab.cab
// (made by a Microsoft packer: aligned-offset blocks, E8 translation, a
// window of 2 MB), one folder each.
bool lzx_cabinet(Maker&, const std::string& archive) {
  const std::vector<uint8_t> source = vxtest::cab::slurp(std::string(VX_CORPUS_DIR) + "/cab/cabextract/large-files-cab.cab");
  std::vector<uint8_t> out;
  return vxbench::compose_lzx_cabinet(source, 3, &out) && vxbench::write_file(archive, out);
}

// One entry of 1 GiB of zeros.
bool zeros_zip(Maker& m, const std::string& archive) {
  const std::string in = m.scratch();
  return Maker::sh("truncate -s 1G " + quote(in + "/zeros.bin") + " && cd " + quote(in) + " && zip -6 -q " +
                   quote(archive) + " zeros.bin");
}

// ------------------------------------------------------------------ rows

struct Row {
  const char* name;
  const char* what;
  const char* suffix;  // of the archive
  const char* maker;   // the program that makes it, when there is one
  MakeFn make;
  std::vector<Peer> peers;
};

std::vector<Row> rows() {
  return {
      {"cab-lzx", "cabinet LZX 44 MB", ".cab", nullptr, &lzx_cabinet, {k7z, kCabextract}},
      {"cab-mszip-40", "cabinet MSZIP 40 MB", ".cab", "gcab", gcab(4, kPart, "f"), {kCabextract}},
      {"cab-mszip-10", "cabinet MSZIP 10 MB", ".cab", "gcab", gcab(1, kPart, "f"), {kCabextract}},
      {"cab-mszip-100", "cabinet MSZIP 100 MB", ".cab", "gcab", gcab(10, kPart, "f"), {kCabextract}},
      {"cab-mszip-400", "cabinet MSZIP 400 MB", ".cab", "gcab", gcab(40, kPart, "f"), {kCabextract}},
      {"cab-entries-100", "cabinet 100 entries of 8 KiB", ".cab", "gcab", gcab(100, kSmallEntry, "e"), {kCabextract}},
      {"cab-entries-1000", "cabinet 1 000 entries of 8 KiB", ".cab", "gcab", gcab(1000, kSmallEntry, "e"),
       {kCabextract}},
      {"cab-entries-10000", "cabinet 10 000 entries of 8 KiB", ".cab", "gcab", gcab(10000, kSmallEntry, "e"),
       {kCabextract}},
      {"zip-zeros-1g", "ZIP one 1 GiB entry of zeros", ".zip", "zip", &zeros_zip, {k7z, kUnzip}},
      {"zip-10", "ZIP 10 MB", ".zip", "zip", zip(1, kPart, "f"), {kUnzip}},
      {"zip-entries-100", "ZIP 100 entries of 8 KiB", ".zip", "zip", zip(100, kSmallEntry, "e"), {kUnzip}},
      {"zip-deflate-100", "ZIP deflate 100 MB", ".zip", "zip", zip(1, 100 * kMB, "f"), {kBsdtar, kUnzip}},
      {"arj-m1-50", "ARJ -m1 50 MB", ".arj", "arj", pack(5, kPart, "f", "arj a -m1 -y %A *.txt"), {k7z, kArj}},
      {"lzh-lh5-50", "LZH -lh5- 50 MB", ".lzh", "jlha", pack(1, 50 * kMB, "f", "jlha ao5 %A *.txt"),
       {kBsdtar, kLhasa}},
      {"lzh-lh7-50", "LZH -lh7- 50 MB", ".lzh", "jlha", pack(1, 50 * kMB, "f", "jlha ao7 %A *.txt"),
       {kBsdtar, kLhasa}},
      {"defcheck", "defcheck on the sample bases", "", nullptr, nullptr, {}},
  };
}

// -------------------------------------------------------------- running

struct Options {
  int rounds = 5;
  std::string data = VXPEERS_DATA_DIR;
  bool fresh = false;
  std::vector<std::string> rows;
};

std::string ms(double seconds) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", seconds * 1000);
  return b;
}
std::string two(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}
std::string with_spread(const vxbench::Spread& s, std::string (*f)(double)) {
  return f(s.median) + " [" + f(s.low) + "-" + f(s.high) + "]";
}
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The MD5s of the entries that `vxmtool extract` listed on its standard
// output ("name<TAB>size<TAB>md5"), or that md5sum printed ("md5  name").
std::multiset<std::string> md5s(const std::string& text, bool ours) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (ours) {
      const size_t tab = line.rfind('\t');
      if (tab != std::string::npos) out.insert(line.substr(tab + 1));
    } else if (line.size() > 32) {
      out.insert(line.substr(0, 32));
    }
  }
  return out;
}

struct Result {
  std::string what;
  std::vector<std::string> peers;
  std::vector<std::string> hashing, write_only;  // median ratio per peer
  std::string ours;                              // wall ms
  std::string peak;                              // MiB
};

// The configuration of the build with its temporary directory in `dir`.
std::string defcheck_config(const std::string& dir) {
  std::ifstream in(VXPEERS_DEFCHECK_CONF);
  std::string text;
  for (std::string line; std::getline(in, line);)
    text += (line.rfind("temppath", 0) == 0 ? "temppath = " + dir + "/tmp" : line) + "\n";
  const std::string path = dir + "/defcheck.conf";
  std::ofstream(path) << text;
  std::error_code ec;
  fs::create_directories(dir + "/tmp", ec);
  return path;
}

// Makes the archive in a child process (the memory that making it takes
// stays out of this process, whose resident pages every command it starts
// would count as its own until it replaces them) under another name, which
// becomes its own once it is whole.
bool made(const Row& row, Maker& maker, const std::string& archive) {
  std::fflush(stdout);
  const fs::path whole(archive);
  const std::string part = (whole.parent_path() / ("making-" + whole.filename().string())).string();
  std::error_code ec;
  fs::remove(part, ec);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(row.make(maker, part) ? 0 : 1);
  int status = 0;
  const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok) fs::rename(part, archive, ec);
  fs::remove(part, ec);
  return ok && !ec;
}

std::optional<Result> run_row(const Row& row, const Options& o, Maker& maker) {
  const std::string archive = o.data + "/" + row.name + row.suffix;
  const std::string out = o.data + "/out", checked = o.data + "/listing.txt";
  std::printf("== %s: %s (load %s)\n", row.name, row.what, load_average().c_str());
  Command ours;
  ours.label = "vxmtool extract";
  if (row.make) {
    if (row.maker && !have(row.maker)) {
      std::printf("   skipped: %s is not installed\n", row.maker);
      return std::nullopt;
    }
    std::error_code ec;
    if (o.fresh || !fs::exists(archive, ec)) {
      fs::remove(archive, ec);
      if (!made(row, maker, archive)) {
        std::printf("   skipped: the archive could not be made\n");
        return std::nullopt;
      }
      fs::remove_all(maker.dir() + "/scratch", ec);
    }
    ours.argv = {VXPEERS_VXMTOOL, "-p", VX_PLUGIN_DIR, "extract", archive, out};
    ours.out_dir = out;
  } else {
    ours.label = "defcheck";
    ours.argv = {VXPEERS_DEFCHECK, "-b", VXPEERS_SAMPLE_BASES, "-c", defcheck_config(o.data)};
  }
  // The check, which is also the warm-up: our listing against what each
  // peer wrote.
  std::error_code ec;
  fs::remove(checked, ec);
  Command check = ours;
  check.stdout_file = checked;
  const Run first = vxbench::run_once(check);
  const std::string listing = vxtest::slurp(checked);
  if (first.status != 0) std::printf("   our command failed (exit %d): its times are not compared\n", first.status);
  if (!row.make && listing.find("AV bases are OK") == std::string::npos) std::printf("   defcheck did not load the bases\n");
  std::vector<Command> commands{ours};
  std::vector<std::string> names;
  for (const Peer& p : row.peers) {
    if (!have(p.name)) {
      std::printf("   %s is not installed: left out\n", p.name);
      continue;
    }
    const std::string extract = fill(p.extract, archive, out);
    Command write = vxbench::shell(extract + " >/dev/null 2>&1");
    write.label = p.name;
    write.out_dir = out;
    fs::remove(checked, ec);
    Command hashed = vxbench::shell(extract + " >/dev/null 2>&1 && " + md5_of_tree(out));
    hashed.label = std::string(p.name) + " + md5sum";
    hashed.out_dir = out;
    hashed.stdout_file = checked;
    const Run r = vxbench::run_once(hashed);
    if (r.status != 0) {
      std::printf("   %s failed (exit %d): left out\n", p.name, r.status);
      continue;
    }
    if (md5s(vxtest::slurp(checked), false) != md5s(listing, true))
      std::printf("   %s wrote other entries than vxmtool: compared all the same\n", p.name);
    hashed.stdout_file.clear();
    hashed.shell = extract + " >/dev/null 2>&1 && " + md5_of_tree(out) + " >/dev/null";
    commands.push_back(write);
    commands.push_back(hashed);
    names.push_back(p.name);
  }
  fs::remove_all(out, ec);
  const auto runs = vxbench::interleave(commands, o.rounds, [&](size_t, const Run&) {
    std::error_code e;
    fs::remove_all(out, e);
  });
  std::printf("   %-24s %22s %10s %9s   %s\n", "command", "wall ms [min-max]", "cpu ms", "peak MiB",
              "ours / this [min-max]");
  Result res;
  res.what = row.what;
  res.peers = names;
  for (size_t k = 0; k < commands.size(); ++k) {
    uint64_t peak = 0;
    int failures = 0;
    for (const Run& r : runs[k]) {
      peak = std::max(peak, r.peak_kib);
      failures += r.status != 0;
    }
    std::string ratio;
    if (k > 0) {
      const auto rs = vxbench::ratios(runs[0], runs[k]);
      ratio = rs.empty() ? "-" : with_spread(vxbench::spread(rs), &two);
      (k % 2 ? res.write_only : res.hashing).push_back(rs.empty() ? "-" : two(vxbench::spread(rs).median));
    }
    char peak_text[32];
    std::snprintf(peak_text, sizeof peak_text, "%.1f", static_cast<double>(peak) / 1024);
    std::printf("   %-24s %22s %10s %9s   %s%s\n", commands[k].label.c_str(),
                with_spread(vxbench::spread(vxbench::walls(runs[k])), &ms).c_str(),
                ms(vxbench::spread(vxbench::cpus(runs[k])).median).c_str(), peak_text, ratio.c_str(),
                failures ? (" (" + std::to_string(failures) + " runs failed)").c_str() : "");
    if (k == 0) {
      res.ours = ms(vxbench::spread(vxbench::walls(runs[k])).median);
      res.peak = peak_text;
    }
  }
  std::fflush(stdout);
  return res;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " / ") + x;
  return s.empty() ? "-" : s;
}

int run_rows(const Options& o) {
  std::error_code ec;
  fs::create_directories(o.data, ec);
  Maker maker(o.data);
  std::vector<Result> results;
  std::printf("%d rounds per row; %u processors online; load %s\n", o.rounds,
              static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)), load_average().c_str());
  int missing = 0;
  for (const std::string& name : o.rows) {
    bool known = false;
    for (const Row& r : rows()) known |= name == r.name;
    if (!known) {
      std::fprintf(stderr, "vxpeers: no row %s (vxpeers --list)\n", name.c_str());
      ++missing;
    }
  }
  if (missing) return 2;
  for (const Row& row : rows()) {
    if (!o.rows.empty() && std::find(o.rows.begin(), o.rows.end(), row.name) == o.rows.end()) continue;
    if (auto r = run_row(row, o, maker)) results.push_back(*r);
  }
  std::printf("\n| what | peers | hashing | write-only | vxmtool ms | peak MiB |\n|---|---|---|---|---|---|\n");
  for (const Result& r : results)
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.what.c_str(), joined(r.peers).c_str(), joined(r.hashing).c_str(),
                joined(r.write_only).c_str(), r.ours.c_str(), r.peak.c_str());
  std::printf("(ratio = vxmtool's wall time over the peer's, median of the per-round ratios; load %s)\n",
              load_average().c_str());
  return 0;
}

int run_time(const std::vector<std::string>& args) {
  int rounds = 3;
  bool best = false;
  std::vector<Command> commands;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--rounds" && i + 1 < args.size()) rounds = std::atoi(args[++i].c_str());
    else if (args[i] == "--best") best = true;
    else commands.push_back(vxbench::shell(args[i]));
  }
  if (commands.empty() || rounds < 1) {
    std::fprintf(stderr, "usage: vxpeers time [--rounds N] [--best] COMMAND...\n");
    return 2;
  }
  for (const auto& runs : vxbench::interleave(commands, rounds)) {
    const vxbench::Spread s = vxbench::spread(vxbench::walls(runs));
    std::printf("%.3f\n", best ? s.low : s.median);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "time") return run_time({args.begin() + 1, args.end()});
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list") {
      for (const Row& r : rows()) std::printf("%-18s %s\n", r.name, r.what);
      return 0;
    }
    if (args[i] == "--rounds" && i + 1 < args.size()) o.rounds = std::atoi(args[++i].c_str());
    // Peers that unpack where they stand (arj, lhasa) are given the archive
    // from inside the output directory: its path must not be relative.
    else if (args[i] == "--data" && i + 1 < args.size()) o.data = fs::absolute(args[++i]).string();
    else if (args[i] == "--fresh") o.fresh = true;
    else if (!args[i].empty() && args[i][0] == '-') o.rounds = 0;
    else o.rows.push_back(args[i]);
  }
  if (o.rounds < 1) {
    std::fprintf(stderr, "usage: vxpeers [--rounds N] [--data DIR] [--fresh] [ROW...] | --list | time ...\n");
    return 2;
  }
  return run_rows(o);
}
