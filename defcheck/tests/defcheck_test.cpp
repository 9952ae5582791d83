// defcheck end to end: the command line, the check of the sample bases and
// of bases written by the bases writer (compared with vxmtool census of the
// same directory), each failure's line, and signals while it runs.  After
// every run no socket file of the check is left in its temporary directory
// and no process that it started is left running.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "avengine/server/start_steps.h"
#include "check.h"
#include "common_files/util/standard_output.h"
#include "socket_cleanup.h"
#include "vxbases/bases.h"
#include "vxtest/command.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/processes.h"
#include "vxtest/spawn.h"
#include "vxtest/test_config.h"

namespace {

const std::string kStarted = "AV bases loading was started.\n";

std::string Usage(const std::string& program) {
  return "Usage: " + program +
         " [options]\n Where options are:\n -h           Show this help\n -b path      AV bases path\n -c filename  "
         "Load specified configuration file\n";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/defcheck_test.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made) dir_ = made;
  }
  ~Scratch() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string Sub(const std::string& name) const {
    std::string p = dir_ + "/" + name;
    ::mkdir(p.c_str(), 0700);
    return p;
  }

 private:
  std::string dir_;
};

// The sample configuration with the [path] keys that a test needs.
std::string Config(const std::string& tempDir, const std::string& pluginDir) {
  return vxtest::TestConfig({.temppath = tempDir, .qxpluginspath = pluginDir});
}

// The files of `dir` that a check leaves only by mistake: its socket path
// ("defcheck_sm...") and the server's helper and scanner sockets ("da...").
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("defcheck_sm", 0) == 0 || n.rfind("da", 0) == 0) found.push_back(n);
  }
  ::closedir(d);
  return found;
}

// Everything that `dir` holds.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") found.push_back(n);
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> Matching(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& n : Leftovers(dir))
    if (n.rfind(prefix, 0) == 0) found.push_back(n);
  return found;
}

// Processes whose process group is `pgid`, read from /proc.
std::vector<pid_t> ProcessesOfGroup(pid_t pgid) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and brackets.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return found;
}

struct Outcome {
  int status = -1;  // the exit status, or -1 when the process was killed
  int signal = 0;   // the signal that killed it
  std::string out, err;
  std::vector<pid_t> strays;     // processes of its group still running when it had ended
  std::map<pid_t, pid_t> below;  // every process below the test then, by pid
};

// What a run needs besides its arguments.
struct Launch {
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  // Called once the tool has printed kStarted, with its pid (also its
  // process group); what it does to the tool happens mid-run.
  std::function<void(pid_t)> onStarted;
  // Called after the tool has ended, while its descendants may still run.
  std::function<void()> afterEnd;
  // Called at every turn of the wait for the tool's end (about every 20 ms
  // while it prints nothing).
  std::function<void()> whileRunning{};
  // When set, the tool is not the program but this code of the test, run in
  // the child in its place (to install a hook of the library first); its
  // result is the exit status.
  std::function<int()> inProcess{};
};

// The test process adopts orphans, so that a server which outlives defcheck
// is seen and waited for here rather than lost to init.
void AdoptOrphans() {
  static bool done = vxtest::BecomeSubreaper();
  ASSERT_TRUE(done);
}

void Append(int fd, std::string& to, bool& open) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) to.append(buf, static_cast<size_t>(n));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN)) open = false;
}

// Everything that is in a non-blocking pipe now.
void Drain(int fd, std::string& to) {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) to.append(buf, static_cast<size_t>(n));
}

// Runs defcheck in a process group of its own and collects its output.
// When it has ended, every process that it left is waited for (the test is
// their reaper), and those still in its group at its end are reported.
Outcome RunDefcheck(const Launch& l) {
  AdoptOrphans();
  Outcome r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const auto& [name, value] : l.env) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    if (l.inProcess) {
      const int status = l.inProcess();
      // What the tool printed is held until a flush, which its main makes.
      CommonFiles::Util::StandardOutput::Flush();
      std::fflush(nullptr);
      ::_exit(status);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VX_DEFCHECK));
    for (const std::string& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VX_DEFCHECK, argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err[1]);
  // The server inherits the tool's output: the pipes may stay open after the
  // tool has ended, so reading stops when the tool has ended.
  bool outOpen = true, errOpen = true, told = false, ended = false;
  int status = 0;
  while ((outOpen || errOpen) && !ended) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (ended) {
      // What it wrote before it ended is in the pipes: take it all.
      for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
      Drain(out[0], r.out);
      Drain(err[0], r.err);
    } else if (ready > 0) {
      if (fds[0].revents) Append(out[0], r.out, outOpen);
      if (fds[1].revents) Append(err[0], r.err, errOpen);
    }
    if (!told && l.onStarted && r.out.find(kStarted) != std::string::npos) {
      told = true;
      l.onStarted(pid);
    }
    if (!ended && l.whileRunning) l.whileRunning();
  }
  ::close(out[0]);
  ::close(err[0]);
  if (!ended) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.strays = ProcessesOfGroup(pid);
  r.below = vxtest::Descendants();
  if (l.afterEnd) l.afterEnd();
  // Whatever it started is ours now: wait until none is left.
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  return r;
}

// vxmtool census of a bases directory: "DD-MM-YYYY" and the record count.
struct Census {
  std::string date;
  std::string records;
};

// Finds the first "latest update: DD-MM-YYYY, total records: N" in the output.
std::optional<Census> ParseCensus(const std::string& text) {
  static const std::string kUpdate = "latest update: ", kRecords = ", total records: ";
  auto digits = [&](size_t at, size_t n) {
    if (at + n > text.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  for (size_t at = text.find(kUpdate); at != std::string::npos; at = text.find(kUpdate, at + 1)) {
    const size_t date = at + kUpdate.size();
    if (!digits(date, 2) || !digits(date + 3, 2) || !digits(date + 6, 4) || text[date + 2] != '-' || text[date + 5] != '-')
      continue;
    const size_t count = date + 10;
    if (text.compare(count, kRecords.size(), kRecords) != 0) continue;
    size_t end = count + kRecords.size();
    while (digits(end, 1)) ++end;
    if (end == count + kRecords.size()) continue;
    return Census{text.substr(date, 10), text.substr(count + kRecords.size(), end - count - kRecords.size())};
  }
  return std::nullopt;
}

std::optional<Census> CensusOf(const std::string& dir) {
  const vxtest::Outcome r =
      vxtest::run(std::string(VX_VXMTOOL) + " -p " + vxtest::quote(VX_PLUGIN_DIR) + " census " + vxtest::quote(dir));
  if (r.status != 0) return std::nullopt;
  return ParseCensus(r.out);
}

// Writes bases from a description with the writer that vxmtool mkbases
// runs, here in the test's own process rather than in a tool started for it.
bool MakeBases(const std::string& description, const std::string& dir) {
  try {
    vxbases::WriteBases(vxbases::ParseDescription(description), dir);
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << dir << ": " << e.what();
    return false;
  }
}

// A scratch area with a temporary directory and a configuration that names
// it and the build's plug-ins.
class DefcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.dir().empty());
    temp = scratch.Sub("tmp");
    config = scratch.dir() + "/defcheck.conf";
    WriteFile(config, Config(temp, VX_PLUGIN_DIR));
  }

  // Runs defcheck and checks what every run must leave: no socket file and
  // no process.
  Outcome Check(Launch l, const std::string& tempDir = {}) {
    Outcome r = RunDefcheck(l);
    const std::string& dir = tempDir.empty() ? temp : tempDir;
    EXPECT_EQ(Leftovers(dir), std::vector<std::string>{}) << "files left in " << dir;
    EXPECT_EQ(r.strays, std::vector<pid_t>{}) << "processes left running";
    EXPECT_EQ(r.below.size(), 0u) << "processes left below the test: " << vxtest::Describe(r.below);
    return r;
  }

  std::string OkLine(const Census& c) {
    return kStarted + "AV bases are OK, latest update: " + c.date + ", total records: " + c.records + ".\n";
  }

  Scratch scratch;
  std::string temp, config;
};

// ---- command line -------------------------------------------------------------

TEST(DefcheckCensusText, TheFirstCompleteLineGivesDateAndCount) {
  struct Case {
    const char* text;
    const char* date;  // nullptr: no census found
    const char* records;
  } const cases[] = {
      {"latest update: 10-12-2026, total records: 3213\n", "10-12-2026", "3213"},
      {"loading\nlatest update: 01-02-2003, total records: 7", "01-02-2003", "7"},
      {"latest update: 1-12-2026, total records: 5\nlatest update: 02-03-2004, total records: 66\n", "02-03-2004", "66"},
      {"latest update: 10-12-2026, total records: \n", nullptr, nullptr},
      {"latest update: 10/12/2026, total records: 3\n", nullptr, nullptr},
      {"latest update: 10-12-202", nullptr, nullptr},
      {"latest update: 10-12-2026, total recs: 3\n", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto census = ParseCensus(c.text);
    if (!c.date) {
      EXPECT_FALSE(census.has_value());
      continue;
    }
    ASSERT_TRUE(census.has_value());
    EXPECT_EQ(census->date, c.date);
    EXPECT_EQ(census->records, c.records);
  }
}

TEST_F(DefcheckTest, CommandLinesThatNeverReachTheCheck) {
  const std::string usage = Usage(VX_DEFCHECK);
  const std::string bases = VX_SAMPLE_BASES;
  // A configuration that would fail loudly if it were read.
  const std::string missing = scratch.dir() + "/no-such.conf";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool diagnostic;  // getopt's own line comes before the usage text
  } cases[] = {
      {{}, "", false},
      {{"-h"}, "", false},
      {{"-h", "-h"}, "", false},
      {{"-b", bases}, "", false},
      {{"-b" + bases}, "", false},
      {{"-c", config}, "", false},
      {{"-h", "-b", bases, "-c", config}, "", false},
      {{"-b", "", "-c", config}, "", false},
      {{"-b", bases, "-c", ""}, "", false},
      {{"-B", "x", "-b", bases, "-c", missing}, "Unrecognized option 'B'\n", false},
      {{"-b", bases, "-c", missing, "-B", "x"}, "Unrecognized option 'B'\n", false},
      {{"-x", "-b", bases, "-c", missing}, "Unrecognized option 'x'\n", true},
      {{"-c", missing, "-b"}, "Unrecognized option 'b'\n", true},
      {{"-b", bases, "-c"}, "Unrecognized option 'c'\n", true},
      {{"-b", bases, "-B"}, "Unrecognized option 'B'\n", true},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE(line);
    Outcome r = Check({c.args, {}, {}, {}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    if (c.diagnostic) {
      ASSERT_GT(r.err.size(), usage.size());
      EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
      EXPECT_EQ(r.err.substr(0, std::strlen(VX_DEFCHECK)), VX_DEFCHECK) << "getopt names the program";
    } else {
      EXPECT_EQ(r.err, usage);
    }
  }
}

// ---- the check ----------------------------------------------------------------

TEST_F(DefcheckTest, SampleBasesPrintTheirCensusDateAndCount) {
  auto census = CensusOf(VX_SAMPLE_BASES);
  ASSERT_TRUE(census);
  const std::string bases = VX_SAMPLE_BASES;
  const std::string missing = scratch.dir() + "/no-such.conf";
  // -C changes nothing; of repeated options the last wins; other words are
  // ignored.
  const std::vector<std::vector<std::string>> lines = {
      {"-b", bases, "-c", config},
      {"-c", config, "-C", "-b", bases},
      {"-b", scratch.dir() + "/no-bases", "-c", missing, "-b", bases, "-c", config},
      {"-b", bases, "word", "-c", config},
  };
  for (const auto& args : lines) {
    Outcome r = Check({args, {}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, OkLine(*census));
    EXPECT_EQ(r.err, "");
  }
}

// The bases carry a Moscow wall-clock time; the day printed is the day of
// that moment in universal time, whatever the tool's own zone.
TEST_F(DefcheckTest, MoscowSummerAndWinterDatesPrintTheSameDayInEveryZone) {
  struct Case {
    const char* moscow;  // the newest base's date, Moscow wall clock
    const char* day;     // that moment's day in universal time
  } cases[] = {
      {"2010-07-01 03:30", "30-06-2010"},  // summer time, UTC+4: the evening before
      {"2010-07-01 04:30", "01-07-2010"},  // summer time: 00:30 UTC
      {"2010-01-15 02:30", "14-01-2010"},  // winter time, UTC+3: the evening before
      {"2010-01-15 03:30", "15-01-2010"},  // winter time: 00:30 UTC
      {"2012-06-19 03:59", "18-06-2012"},  // the year-round UTC+4
      {"2026-12-10 06:30", "10-12-2026"},  // today's UTC+3
      {"2026-03-01 01:00", "28-02-2026"},  // across a month's end
  };
  const std::vector<std::optional<std::string>> zones = {"UTC", "America/Los_Angeles", "Asia/Tokyo", "Europe/Moscow",
                                                         std::nullopt};
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = scratch.dir() + "/bases" + std::to_string(n++);
    ASSERT_TRUE(MakeBases(std::string("base old.avc\ndate 2001-01-01 12:00\nrecords 5\n") + "base new.avc\ndate " +
                              c.moscow + "\nrecords 1000000\nrecords 234\n",
                          dir));
    auto census = CensusOf(dir);
    ASSERT_TRUE(census);
    EXPECT_EQ(census->records, "1000239");
    for (const auto& zone : zones) {
      SCOPED_TRACE(std::string(c.moscow) + " TZ=" + (zone ? *zone : "(unset)"));
      Outcome r = Check({{"-b", dir, "-c", config}, {{"TZ", zone}}, {}, {}});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, OkLine({c.day, census->records}));
    }
  }
}

// The bases' date has 64 bits: dates from 2038 on and the earliest a base can
// carry print the day that vxmtool census reads from the same bases.
TEST_F(DefcheckTest, DatesBeyondThirtyTwoBitsPrintTheCensusDay) {
  struct Case {
    const char* moscow;  // the newest base's date, Moscow wall clock
    const char* day;
  } const cases[] = {
      {"2038-01-19 03:14:08", "19-01-2038"},  // 2^31 seconds, 00:14:08 in universal time
      {"2040-06-01 12:00", "01-06-2040"},
      {"2106-02-08 12:00", "08-02-2106"},     // past 2^32 seconds
      {"9999-12-31 12:00", "31-12-9999"},
      {"1601-01-01 12:00", "01-01-1601"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moscow);
    const std::string dir = scratch.dir() + "/wide" + std::to_string(n++);
    ASSERT_TRUE(MakeBases(std::string("base main.avc\ndate ") + c.moscow + "\nrecords 42\n", dir));
    auto census = CensusOf(dir);
    ASSERT_TRUE(census);
    EXPECT_EQ(census->date, c.day);
    Outcome r = Check({{"-b", dir, "-c", config}, {{"TZ", "UTC"}}, {}, {}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, OkLine(*census));
  }
}

// ---- failures -----------------------------------------------------------------

TEST_F(DefcheckTest, EachFailureGivesItsLineAndStatusOne) {
  // Damaged bases: a base whose detection block runs past the file's end.
  const std::string damaged = scratch.dir() + "/damaged";
  ASSERT_TRUE(MakeBases("base main.avc\ndate 2026-11-02 12:00\ndetect X 41424344\n", damaged));
  {
    std::fstream f(damaged + "/main.avc", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    // The first table entry (at 198) holds the block's size at offset 8.
    f.seekp(198 + 8);
    const char huge[4] = {'\xff', '\xff', '\xff', '\x7f'};
    f.write(huge, 4);
  }
  // Bases whose base file is there but damaged otherwise, alone and beside a
  // sound one: the load fails as corrupted, never as an unknown error or a
  // success that leaves the base out.
  struct Damage {
    const char* name;
    std::function<void(std::string&)> change;  // of the base file's bytes
  } const damages[] = {
      {"cut-in-header", [](std::string& b) { b.resize(100); }},
      {"cut-in-table", [](std::string& b) { b.resize(198 + 20); }},
      {"no-magic", [](std::string& b) { b[0] = 'Z'; }},
      {"month-13", [](std::string& b) { b[154] = 13; }},
      {"random-bytes",
       [](std::string& b) {
         uint32_t x = 2463534242u;
         for (char& c : b) {
           x ^= x << 13, x ^= x >> 17, x ^= x << 5;
           c = static_cast<char>(x);
         }
       }},
  };
  std::vector<std::pair<std::string, std::string>> damagedSets;  // what, directory
  for (const Damage& d : damages) {
    for (bool withSound : {false, true}) {
      const std::string dir = scratch.dir() + "/" + d.name + (withSound ? "-beside-sound" : "");
      ASSERT_TRUE(MakeBases(std::string(withSound ? "base sound.avc\ndate 2026-11-01 12:00\nrecords 7\n" : "") +
                                "base main.avc\ndate 2026-11-02 12:00\nrecords 9\ndetect X 41424344\n",
                            dir));
      std::string bytes = ReadFile(dir + "/main.avc");
      d.change(bytes);
      WriteFile(dir + "/main.avc", bytes);
      damagedSets.emplace_back(dir.substr(scratch.dir().size() + 1), dir);
    }
  }
  const std::string empty = scratch.Sub("empty-bases");
  const std::string noPlugins = scratch.Sub("no-plugins");
  const std::string tempParent = scratch.Sub("parent");
  const std::string missingTemp = tempParent + "/no-such-tmp";
  // A temporary directory whose socket path cannot fit a Unix-domain address.
  std::string longTemp = scratch.dir();
  while (longTemp.size() < 150) longTemp += "/deep-directory-name";
  ASSERT_EQ(std::system(("mkdir -p '" + longTemp + "'").c_str()), 0);

  const std::string badPluginsConf = scratch.dir() + "/bad-plugins.conf";
  WriteFile(badPluginsConf, Config(temp, noPlugins));
  const std::string missingTempConf = scratch.dir() + "/missing-temp.conf";
  WriteFile(missingTempConf, Config(missingTemp, VX_PLUGIN_DIR));
  const std::string longTempConf = scratch.dir() + "/long-temp.conf";
  WriteFile(longTempConf, Config(longTemp, VX_PLUGIN_DIR));
  const std::string brokenConf = scratch.dir() + "/broken.conf";
  // Every key in place, but one value that its getter refuses.
  std::string broken = Config(temp, VX_PLUGIN_DIR);
  broken.replace(broken.find("maxchildren = 3"), 15, "maxchildren = many");
  WriteFile(brokenConf, broken);
  const std::string unknownKeyConf = scratch.dir() + "/unknown-key.conf";
  WriteFile(unknownKeyConf, Config(temp, VX_PLUGIN_DIR) + "[path]\nnosuchkey = 1\n");
  const std::string notIniConf = scratch.dir() + "/not-ini.conf";
  WriteFile(notIniConf, std::string(1, '\x7f') + "ELF\x01\x01\x01" + std::string(9, '\0') + "\x02\x00\x03");

  const std::string basesLoad = kStarted + "Error loading AV bases: AvBasesLoadError: ";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;  // the whole standard output, or its start when `prefix`
    bool prefix;
    std::string tempDir;  // where the check's files would be
  } cases[] = {
      {"missing bases directory",
       {"-b", scratch.dir() + "/no-bases", "-c", config},
       basesLoad + "Unknown error\n",
       false,
       temp},
      {"bases directory without bases", {"-b", empty, "-c", config}, basesLoad + "Unknown error\n", false, temp},
      {"damaged bases", {"-b", damaged, "-c", config}, basesLoad + "Corrupted av bases\n", false, temp},
      {"plug-in directory without the kernel",
       {"-b", VX_SAMPLE_BASES, "-c", badPluginsConf},
       "Error loading AV bases: Create manager error\n",
       false,
       temp},
      {"missing configuration",
       {"-b", VX_SAMPLE_BASES, "-c", scratch.dir() + "/no-such.conf"},
       "Error loading AV bases\n",
       false,
       temp},
      {"configuration with a refused value",
       {"-b", VX_SAMPLE_BASES, "-c", brokenConf},
       "Error loading AV bases\n",
       false,
       temp},
      {"configuration with an unknown key",
       {"-b", VX_SAMPLE_BASES, "-c", unknownKeyConf},
       "Error loading AV bases\n",
       false,
       temp},
      {"configuration that is no text",
       {"-b", VX_SAMPLE_BASES, "-c", notIniConf},
       "Error loading AV bases\n",
       false,
       temp},
      {"missing temporary directory",
       {"-b", VX_SAMPLE_BASES, "-c", missingTempConf},
       "Error loading AV bases: Exception() Cannot create a file prefix:defcheck_sm path:" + missingTemp,
       true,
       tempParent},
      {"temporary directory too deep for a socket",
       {"-b", VX_SAMPLE_BASES, "-c", longTempConf},
       "Error loading AV bases: Create manager error\n",
       false,
       longTemp},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& [what, dir] : damagedSets)
    all.push_back({what.c_str(), {"-b", dir, "-c", config}, basesLoad + "Corrupted av bases\n", false, temp});
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    Outcome r = Check({c.args, {}, {}, {}}, c.tempDir);
    EXPECT_EQ(r.status, 1);
    if (c.prefix) {
      EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
      EXPECT_EQ(r.out.back(), '\n');
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, "");
  }
}

// Under a file-size limit of no byte (the shell's ulimit -f 0) the report
// cannot be written to its file: defcheck is not ended by SIGXFSZ, but says
// so on standard error (a pipe, which the limit does not stop) and ends
// with status 1, leaving no socket file and no process.
TEST_F(DefcheckTest, AReportThatAFileSizeLimitStopsIsALineAndStatusOne) {
  AdoptOrphans();
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const std::string report = scratch.dir() + "/report";
  const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0) << report;
  const pid_t pid =
      vxtest::SpawnWith({VX_DEFCHECK, "-b", VX_SAMPLE_BASES, "-c", config}, vxtest::kClosed, out, err[1], 0);
  ::close(out);
  ::close(err[1]);
  ASSERT_GT(pid, 0);
  const vxtest::Ended ended = vxtest::WaitBounded(pid, 120);
  // What it wrote is in the pipe by its end; a process it left may still
  // hold the writing end.
  std::string said;
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  Drain(err[0], said);
  ::close(err[0]);
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(vxtest::DescribeStatus(ended.status), "exit status 1") << said;
  EXPECT_EQ(said, "defcheck: standard output: " + std::string(std::strerror(EFBIG)) + "\n");
  EXPECT_EQ(ReadFile(report), "");
  EXPECT_EQ(Leftovers(temp), std::vector<std::string>{}) << "files left in " << temp;
  EXPECT_EQ(vxtest::Descendants().size(), 0u)
      << "processes left below the test: " << vxtest::Describe(vxtest::Descendants());
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
}

// vxmtool census of a directory: exit status, standard output and error.
Outcome RunCensus(const std::string& dir, const std::string& errFile) {
  const vxtest::Outcome r = vxtest::run(
      std::string(VX_VXMTOOL) + " -p " + vxtest::quote(VX_PLUGIN_DIR) + " census " + vxtest::quote(dir), errFile);
  Outcome out;
  out.status = r.status;
  out.out = r.out;
  out.err = r.err;
  return out;
}

// Bases that defcheck cannot load get no census either: vxmtool census
// fails, names the directory and says why, in defcheck's words once the
// engine has seen the bases.
TEST_F(DefcheckTest, CensusFailsWhereverDefcheckFails) {
  const std::string one = "base main.avc\ndate 2026-11-02 12:00\nrecords 40\nrecords 2\ndetect X 41424344\n";
  auto bases = [&](const std::string& name, const std::string& description) {
    const std::string dir = scratch.dir() + "/" + name;
    EXPECT_TRUE(MakeBases(description, dir));
    return dir;
  };
  const std::string good = bases("good", one);
  const std::string cutHeader = bases("cut-header", one);
  ::truncate((cutHeader + "/main.avc").c_str(), 100);
  const std::string cutTable = bases("cut-table", one);
  ::truncate((cutTable + "/main.avc").c_str(), 198 + 36 + 10);
  const std::string random = bases("random", one);
  {
    std::string noise(4096, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    WriteFile(random + "/main.avc", noise);
  }
  const std::string oneOfTwoCut = bases("one-of-two-cut", one + "base second.avc\ndate 2026-11-03 12:00\nrecords 7\n");
  ::truncate((oneOfTwoCut + "/second.avc").c_str(), 120);
  const std::string noList = bases("no-list", one);
  ::unlink((noList + "/qbr_x.set").c_str());
  const std::string noBase = bases("no-base", one);
  ::unlink((noBase + "/main.avc").c_str());
  struct Case {
    const char* what;
    std::string dir;
    const char* said;  // what census says before the engine sees the bases; nullptr: defcheck's reason
  } const cases[] = {
      {"good bases", good, nullptr},
      {"a base cut inside its header", cutHeader, nullptr},
      {"a base cut inside its table", cutTable, nullptr},
      {"a base of random bytes", random, nullptr},
      {"one of two bases cut", oneOfTwoCut, nullptr},
      {"no list file", noList, "no list file qbr_x.set"},
      {"no base file that the list names", noBase,
       "the base files that qbr_x.set names cannot be read: main.avc: No such file or directory"},
      {"no directory", scratch.dir() + "/absent", "No such file or directory"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome d = Check({{"-b", c.dir, "-c", config}, {}, {}, {}});
    Outcome v = RunCensus(c.dir, scratch.dir() + "/census-err");
    if (d.status == 0) {
      EXPECT_EQ(v.status, 0) << v.err;
      EXPECT_TRUE(ParseCensus(v.out).has_value()) << v.out;
      continue;
    }
    ++failures;
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_EQ(v.out, "");
    EXPECT_NE(v.err.find(c.dir), std::string::npos) << v.err;
    std::string why = c.said ? c.said : "";
    const std::string prefix = kStarted + "Error loading AV bases: AvBasesLoadError: ";
    if (!c.said) {
      ASSERT_EQ(d.out.rfind(prefix, 0), 0u) << d.out;
      why = d.out.substr(prefix.size(), d.out.size() - prefix.size() - 1);
    }
    EXPECT_NE(v.err.find(why), std::string::npos) << "defcheck: " << d.out << "census: " << v.err;
  }
  EXPECT_GE(failures, 4);
}

// ---- files where plain files belong -------------------------------------------

// A FIFO, a directory or a device as the list file fails the load; as a base
// file it adds nothing, as a missing base does, and the other base loads.
// No run waits: the test watches every process below it, and one that
// sleeps opening a FIFO (which would wait for a writer until the tool gives
// up, minutes later) is counted and let go at once.
TEST_F(DefcheckTest, AFifoADirectoryOrADeviceAsTheListFailsTheLoadAndAsABaseAddsNothing) {
  const std::string good = "base main.avc\ndate 2026-11-02 12:00\nrecords 40\nrecords 2\ndetect X 41424344\n";
  const std::string goodOnly = scratch.dir() + "/good-only";
  ASSERT_TRUE(MakeBases(good, goodOnly));
  const auto census = CensusOf(goodOnly);
  ASSERT_TRUE(census);
  for (const vxtest::NonRegularFile kind : vxtest::kNonRegularFiles) {
    for (const bool asList : {true, false}) {
      const std::string name = std::string(vxtest::NameOf(kind)) + (asList ? "-as-list" : "-as-base");
      SCOPED_TRACE(name);
      const std::string dir = scratch.dir() + "/" + name;
      ASSERT_TRUE(MakeBases(good, dir));
      const std::string list = dir + "/qbr_x.set";
      const std::string odd = asList ? list : dir + "/odd.avc";
      if (asList) ASSERT_EQ(::unlink(list.c_str()), 0);
      else WriteFile(list, "main.avc\nodd.avc\n");
      ASSERT_TRUE(vxtest::MakeNonRegularFile(kind, odd));
      int waits = 0;
      Launch l{{"-b", dir, "-c", config}, {}, {}, {}};
      l.whileRunning = [&] {
        for (const auto& [pid, parent] : vxtest::Descendants()) {
          if (!vxtest::WaitsOpeningFifo(pid)) continue;
          ++waits;
          vxtest::ReleaseFifoReaders(odd);
        }
      };
      Outcome r = Check(l);
      EXPECT_EQ(waits, 0) << "an open waited for the FIFO's writer";
      EXPECT_EQ(r.status, asList ? 1 : 0);
      EXPECT_EQ(r.out,
                asList ? kStarted + "Error loading AV bases: AvBasesLoadError: Unknown error\n" : OkLine(*census));
      EXPECT_EQ(r.err, "");
    }
  }
}

// ---- signals while it runs ----------------------------------------------------

// The tool as main runs it (SIGPIPE ignored, the socket cleanup installed),
// but in a child of the test, so that the test's hooks are in place.
int CheckInChild(const std::string& bases, const std::string& config) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
  if (!defcheck::InstallSocketCleanup()) return 20;
  return defcheck::LoadAVBases(bases, config);
}

// The FIFO at which a held load waits, in the server (see HeldLoad).
std::string g_holdAt;

void HoldTheLoad(AvEngine::Server::StartStep step) {
  if (step != AvEngine::Server::StartStep::kLoadingBases || g_holdAt.empty()) return;
  int fd;
  while ((fd = ::open(g_holdAt.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd >= 0) ::close(fd);
}

// A bases load that the server begins only when the test lets it: at the
// start of the load the server's hook opens a FIFO and so waits until
// someone opens the other end.  The tool is certainly still running, and
// its server busy with the load, when the signal comes.
class HeldLoad {
 public:
  explicit HeldLoad(const std::string& fifo) : fifo_(fifo) { ok_ = ::mkfifo(fifo_.c_str(), 0600) == 0; }
  bool ok() const { return ok_; }
  // In the tool (a child of the test), before the check: the server that
  // it forks holds its load.
  void Install() const {
    g_holdAt = fifo_;
    AvEngine::Server::SetStartStepHook(&HoldTheLoad);
  }
  // Opens the writing end, waiting for the server to open the other, and
  // closes it again: the load goes on.
  void Release() const {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Lets a waiting server go on, whenever one waits, until no process of
  // ours is left.  Never blocks: with no reader the open fails.
  void ReleaseUntilAllEnded() const {
    for (;;) {
      vxtest::ReleaseFifoReaders(fifo_);
      int status = 0;
      pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == ECHILD) return;
      if (r == 0) ::usleep(10000);
    }
  }

 private:
  std::string fifo_;
  bool ok_ = false;
};

TEST_F(DefcheckTest, SigintAndSigtermMidRunLeaveNoSocketAndNoProcess) {
  struct Case {
    int sig;
    bool group;  // to the whole process group, as a terminal sends ^C
  } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.group ? " to the group" : " to defcheck"));
    // Each case has its own directories: what one leaves is not blamed on
    // the next.
    const std::string id = std::to_string(n++);
    const std::string temp = scratch.Sub("tmp" + id);
    const std::string config = scratch.dir() + "/defcheck" + id + ".conf";
    WriteFile(config, Config(temp, VX_PLUGIN_DIR));
    HeldLoad held(scratch.dir() + "/held" + id);
    ASSERT_TRUE(held.ok());
    bool socketSeen = false;
    pid_t group = 0;
    Launch l{{}, {}, {}, {}};
    l.inProcess = [&] {
      held.Install();
      return CheckInChild(VX_SAMPLE_BASES, config);
    };
    l.onStarted = [&](pid_t pid) {
      group = pid;
      socketSeen = Matching(temp, "defcheck_sm").size() == 1;
      ::kill(c.group ? -pid : pid, c.sig);
    };
    l.afterEnd = [&] {
      // As soon as the tool has ended, while the server's load is still
      // held: the tool ended the server, and nothing of the check is left.
      EXPECT_EQ(Entries(temp), std::vector<std::string>{}) << "files left in " << temp;
      const std::map<pid_t, pid_t> left = vxtest::Descendants();
      EXPECT_EQ(left.size(), 0u) << "processes left running: " << vxtest::Describe(left);
      held.ReleaseUntilAllEnded();
    };
    Outcome r = RunDefcheck(l);
    EXPECT_TRUE(socketSeen) << "the server listened while the tool ran";
    EXPECT_EQ(r.below.size(), 0u) << "processes left when the tool ended: " << vxtest::Describe(r.below);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, c.sig) << "the tool ends the way the signal ends a program";
    EXPECT_EQ(r.out, kStarted);
    EXPECT_EQ(Leftovers(temp), std::vector<std::string>{});
    ASSERT_NE(group, 0);
    EXPECT_EQ(ProcessesOfGroup(group), std::vector<pid_t>{});
  }
}

// SIGTERM to the server alone does not end it: the server belongs to the
// tool and ends with it.  The check goes on and reports the bases load.
TEST_F(DefcheckTest, SigtermToTheServerAloneLeavesTheCheckRunning) {
  const auto census = CensusOf(VX_SAMPLE_BASES);
  ASSERT_TRUE(census);
  HeldLoad held(scratch.dir() + "/held");
  ASSERT_TRUE(held.ok());
  Launch l{{}, {}, {}, {}};
  l.inProcess = [&] {
    held.Install();
    return CheckInChild(VX_SAMPLE_BASES, config);
  };
  std::vector<pid_t> servers;
  l.onStarted = [&](pid_t pid) {
    for (pid_t p : ProcessesOfGroup(pid))
      if (p != pid) servers.push_back(p);
    for (pid_t p : servers) ::kill(p, SIGTERM);
    held.Release();
  };
  Outcome r = Check(l);
  ASSERT_EQ(servers.size(), 1u) << "one server process";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, OkLine(*census));
}

// ---- signals while the server starts and loads ------------------------------------

// Where and how a run is interrupted: the hook acts at the step itself.
AvEngine::Server::StartStep g_interruptAt = AvEngine::Server::StartStep::kPathReserved;
int g_interruptWith = 0;

// In the tool (the client), the tool signals itself.  In the server, the
// server signals the tool and waits until the tool has ended, so that all
// the server does next comes after the tool is gone.
void Interrupt(AvEngine::Server::StartStep step) {
  if (step != g_interruptAt) return;
  if (step == AvEngine::Server::StartStep::kPathReserved || step == AvEngine::Server::StartStep::kForked) {
    ::kill(::getpid(), g_interruptWith);
    return;
  }
  const pid_t tool = ::getppid();
  // A descriptor that becomes readable when the tool has ended.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
  ::kill(tool, g_interruptWith);
  if (ended < 0) return;
  pollfd p{ended, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(ended);
}

// Runs the check of the sample bases with the configuration `config` as the
// tool, in a child of the test, interrupted by `sig` at `step`, and checks
// that nothing is left: no process (counted by pid: the test is their
// subreaper) and nothing in `temp`.  With `atOnce` that holds as soon as
// the tool's wait status is there; without it (a tool that cannot clean up,
// killed by SIGKILL), once the server has ended by itself.  The tool's wait
// status.
int InterruptedRunLeavesNothing(AvEngine::Server::StartStep step, int sig, const std::string& temp,
                                const std::string& config, bool atOnce = true) {
  AdoptOrphans();
  std::fflush(nullptr);
  const pid_t tool = ::fork();
  if (tool < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (tool == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    if (!defcheck::InstallSocketCleanup()) ::_exit(20);
    g_interruptAt = step;
    g_interruptWith = sig;
    AvEngine::Server::SetStartStepHook(&Interrupt);
    const int rc = defcheck::LoadAVBases(VX_SAMPLE_BASES, config);
    ::_exit(rc == 0 ? 10 : 11);
  }
  ::setpgid(tool, tool);
  int status = 0;
  while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
  }
  if (atOnce) {
    // Nothing waits here: whatever is below the test now was left by the
    // tool, and the files are there before anything else could remove them.
    const std::map<pid_t, pid_t> left = vxtest::Descendants();
    EXPECT_EQ(left.size(), 0u) << "processes left running: " << vxtest::Describe(left);
    EXPECT_EQ(Entries(temp), std::vector<std::string>{}) << "files left in " << temp;
    vxtest::KillAndReapDescendants();
    return status;
  }
  // The server, adopted here, ends once it finds the tool gone.
  const std::map<pid_t, pid_t> left = vxtest::LeftAfterReaping();
  EXPECT_EQ(left.size(), 0u) << "processes left running: " << vxtest::Describe(left);
  vxtest::KillAndReapDescendants();
  EXPECT_EQ(Leftovers(temp), std::vector<std::string>{}) << "files left in " << temp;
  return status;
}

std::string Ended(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// SIGINT, SIGTERM or SIGHUP at each step of the start: after the socket
// path is reserved, after the fork, before and after the server binds its
// socket, at the start of the bases load (where the server waits until the
// tool has ended).  The tool ends the way the signal ends a program, and by
// then it has ended and reaped the server: when its wait status is there, no
// process it started runs and its temporary directory is empty.  The tool is
// this test's code in a child of the test, with the hook installed.
TEST_F(DefcheckTest, ASignalAtEachStepOfTheStartLeavesNoFileAndNoProcess) {
  using AvEngine::Server::StartStep;
  const StartStep steps[] = {StartStep::kPathReserved, StartStep::kForked, StartStep::kBeforeListen,
                             StartStep::kListening, StartStep::kLoadingBases};
  int n = 0;
  for (StartStep step : steps) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE("step " + std::to_string(static_cast<int>(step)) + ", " + strsignal(sig));
      const std::string temp = scratch.Sub("start" + std::to_string(n));
      const std::string config = scratch.dir() + "/start" + std::to_string(n++) + ".conf";
      WriteFile(config, Config(temp, VX_PLUGIN_DIR));
      const int status = InterruptedRunLeavesNothing(step, sig, temp, config);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << Ended(status);
    }
  }
}

// SIGTERM or SIGKILL to the tool while its server loads the bases (held at
// the start of the load until the tool has ended).  After SIGTERM the tool
// has ended the server and removed its sockets by the time it has ended.
// After SIGKILL the tool removes nothing itself: the server finishes the
// load, finds the tool's connection closed and stops in order, removing its
// sockets.
TEST_F(DefcheckTest, SigtermOrSigkillDuringTheLoadLeavesNoFileAndNoProcess) {
  int n = 0;
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string temp = scratch.Sub("load" + std::to_string(n));
    const std::string config = scratch.dir() + "/load" + std::to_string(n++) + ".conf";
    WriteFile(config, Config(temp, VX_PLUGIN_DIR));
    const int status =
        InterruptedRunLeavesNothing(AvEngine::Server::StartStep::kLoadingBases, sig, temp, config, sig != SIGKILL);
    // The socket cleanup ends the tool by the signal itself; where a
    // sanitizer's runtime keeps its own handler in place, by the exit
    // status the cleanup falls back to (128 + the signal).
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == sig) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig))
        << Ended(status);
  }
}

// ---- scripts/run ----------------------------------------------------------------

// What scripts/run checks after building: the build's sample bases with the
// configuration that the build writes (the sample one naming this build's
// plug-ins), from a working directory that is not the source tree.  Only
// its temporary directory is the test's own.
TEST_F(DefcheckTest, TheBuildsConfigurationChecksTheSampleBasesFromAnyDirectory) {
  auto census = CensusOf(VX_SAMPLE_BASES);
  ASSERT_TRUE(census);
  ASSERT_TRUE(Exists(VX_BUILD_CONFIG)) << VX_BUILD_CONFIG;
  const std::string text = vxtest::TestConfig({.temppath = temp}, VX_BUILD_CONFIG);
  EXPECT_NE(text.find("\nqxpluginspath = " + std::string(VX_PLUGIN_DIR) + "\n"), std::string::npos)
      << "the build's plug-in directory";
  EXPECT_NE(text.find("\nbasespath = " + std::string(VX_SAMPLE_BASES) + "\n"), std::string::npos)
      << "the build's sample bases";
  WriteFile(config, text);
  Outcome r = Check({{"-b", VX_SAMPLE_BASES, "-c", config}, {}, {}, {}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, OkLine(*census));
}

// scripts/run refuses an empty -b or -c, as the tools refuse an empty value,
// before it installs or builds anything: a copy of it beside a scripts/deps
// that only says that it ran, and fails, shows that nothing after the check
// ran.  A value that is there gets as far as that scripts/deps.
TEST(ScriptsRun, AnEmptyValueIsRefusedBeforeAnythingIsInstalledOrBuilt) {
  Scratch scratch;
  const std::string scripts = scratch.Sub("scripts");
  const std::string run = scripts + "/run";
  WriteFile(run, ReadFile(VX_RUN_SCRIPT));
  WriteFile(scripts + "/deps", "#!/bin/sh\necho 'scripts/deps ran' >&2\nexit 99\n");
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((scripts + "/deps").c_str(), 0700), 0);
  struct Case {
    std::string args;
    std::string line;  // the first line on standard error
    int status;
  } const cases[] = {
      {"-b ''", "scripts/run: option -b needs a value", 1},
      {"-c ''", "scripts/run: option -c needs a value", 1},
      {"-b " + vxtest::quote(VX_SAMPLE_BASES) + " -c ''", "scripts/run: option -c needs a value", 1},
      {"-b " + vxtest::quote(VX_SAMPLE_BASES), "scripts/deps ran", 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const vxtest::Outcome r = vxtest::run(vxtest::quote(run) + " " + c.args, scratch.dir() + "/err");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
