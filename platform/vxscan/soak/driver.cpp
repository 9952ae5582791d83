#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "soak.h"
#include "vxtools/scan_walk.h"

namespace vxsoak {

namespace {

using Clock = std::chrono::steady_clock;

// A pass that does not end in this time hangs: the clients bound every wait
// for the server to a minute, and a whole pass takes seconds.
double const kPassLimit = 300;
// The time the server gets, after the last client, to reap its scanners and
// drop the scan managers of its clients.
double const kSettleLimit = 120;
// Every blocking call of the driver's own session gives up after this.
int const kWaitLimit = 120;
// A scanner stays stopped for a time between these before it is continued.
double const kStopShortest = 0.2, kStopLongest = 3;
// A client is dropped only once it has had this long to start scanning.
double const kDropAfter = 0.5;

// Descriptors that name one process, not a number that another may take
// over once it is reaped (the C library's declarations of these lack C
// linkage in this release).
int PidOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

volatile sig_atomic_t g_interrupted = 0;
void OnInterrupt(int) { g_interrupted = 1; }

std::string Slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t SizeOf(std::string const& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::string FirstLine(std::string const& text) { return text.substr(0, std::min(text.find('\n'), std::size_t{200})); }

// What the server holds, as the end is held to the start.
struct Holdings {
  std::size_t descriptors = 0, children = 0, zombies = 0, sockets = 0, ownChildren = 0;
  bool operator==(Holdings const&) const = default;
};

struct Pass {
  int number = 0;
  int client = 0;
  pid_t pid = -1;
  Clock::time_point began;
  std::string out, err;
  // The output's size when the first disturbance that could reach the pass
  // began; lines within it were printed before.
  std::size_t settled = SIZE_MAX;
  std::vector<std::string> reachedBy;
  bool dropped = false;
  bool hung = false;
};

// A scanner process held stopped until `until`; the descriptor names the
// process itself, so the continue can reach no other process that took over
// its number.
struct Stopped {
  int pidfd = -1;
  pid_t pid = 0;
  Clock::time_point until;
};

struct Figures {
  int passes = 0, ended = 0, dropped = 0, hung = 0, undisturbed = 0, disturbed = 0, withStderr = 0;
  std::size_t compared = 0, touched = 0, touchedChanged = 0, touchedErrors = 0, brokenAfterLines = 0;
  int kills = 0, stops = 0, unowned = 0, manyOwners = 0, peersUnknown = 0;
  int reloads = 0, reloadsFailed = 0;
  double reloadSeconds = 0, reloadLongest = 0;
  std::size_t scannersMost = 0, descriptorsMost = 0;
};

class Soak {
 public:
  explicit Soak(Options const& o) : o_(o), rng_(o.seed) {}
  ~Soak();
  int Run();

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Log(char const* format, ...) __attribute__((format(printf, 2, 3)));
  void Fault(std::string const& what);
  bool Prepare();
  pid_t Spawn(std::string const& out, std::string const& err);
  // Starts a client's pass; null (and a fault) when the client cannot be
  // started.  Every pass in `running_` has a process of its own.
  Pass* StartPass(int client);
  void FinishPass(Pass& pass, int status);
  bool ReapPasses(bool again);
  // Runs a pass of a client alone to its end; null when it did not get
  // there (it hung, or the client could not start).
  std::unique_ptr<Pass> RunAlone(int& status);
  void CheckHung();
  void Reload();
  std::vector<pid_t> Scanners() const;
  void Disturb(int signal);
  void ContinueDue(bool all);
  void DropClient();
  void Sample();
  Holdings Hold() const;
  std::string HoldingsText(Holdings const& h) const;
  void ReportHoldings(Holdings const& end);
  void PrintFigures(Holdings const& settled, Holdings const& end, double settleSeconds, uint64_t idleTicks);
  double Exp(double mean) { return std::exponential_distribution<double>(1 / mean)(rng_); }
  double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  Options o_;
  std::mt19937_64 rng_;
  Clock::time_point start_ = Clock::now();
  std::FILE* log_ = nullptr;
  std::string tempDir_, socket_;
  Corpus corpus_;
  Reference reference_;
  int referenceStatus_ = -1;
  AvEngine::Client::SyncScanManagerFactory factory_;
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager_;
  pid_t server_ = -1;
  Holdings start_holdings_;
  std::vector<std::unique_ptr<Pass>> running_;
  std::vector<Stopped> stopped_;
  std::vector<std::string> faults_;
  Figures f_;
  uint64_t rssFirstMinute_ = 0;
  int nextPass_ = 0;
};

Soak::~Soak() {
  ContinueDue(true);
  for (auto& p : running_) {
    ::kill(p->pid, SIGKILL);
    ::waitpid(p->pid, nullptr, 0);
  }
  manager_.reset();  // stops the server and waits for it
  if (!tempDir_.empty()) std::filesystem::remove_all(tempDir_);
  if (log_) std::fclose(log_);
}

void Soak::Log(char const* format, ...) {
  if (!log_) return;
  std::va_list args;
  va_start(args, format);
  std::fprintf(log_, "%8.2f ", Now());
  std::vfprintf(log_, format, args);
  std::fputc('\n', log_);
  std::fflush(log_);
  va_end(args);
}

void Soak::Fault(std::string const& what) {
  Log("FAULT %s", what.c_str());
  faults_.push_back(what);
}

bool Soak::Prepare() {
  char tmpl[] = "/tmp/vxsoakXXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::fprintf(stderr, "vxsoak: no private temporary directory\n");
    return false;
  }
  tempDir_ = tmpl;
  socket_ = tempDir_ + "/soak.sock";
  // The files as a client's walk finds them.
  std::vector<std::string> files;
  for (auto const& target : vxtools::WalkPaths({o_.corpus}, true)) {
    if (target.failure.empty()) files.push_back(target.path);
  }
  corpus_ = MakeCorpus(o_.corpus, files);
  if (corpus_.names.empty()) {
    std::fprintf(stderr, "vxsoak: no files in %s\n", o_.corpus.c_str());
    return false;
  }
  ::setenv("QX_PLUGINS_PATH", o_.plugins.c_str(), 1);
  factory_.SetWaitLimit(kWaitLimit);
  try {
    manager_ = factory_.CreateAttachedScanManager(socket_.c_str(), tempDir_.c_str());
    manager_->ReloadBases(o_.bases.c_str());
  } catch (AvEngine::Exception const& e) {
    std::fprintf(stderr, "vxsoak: the server does not start: %s\n", e.Description());
    return false;
  }
  // No client runs yet: the server is this process's only child.
  std::vector<pid_t> const children = Children(::getpid());
  if (children.size() != 1) {
    std::fprintf(stderr, "vxsoak: %zu children where the server should be alone\n", children.size());
    return false;
  }
  server_ = children.front();
  // Opened after the fork: the server has no part in it.
  std::error_code ec;
  std::filesystem::create_directories(o_.out, ec);
  log_ = std::fopen((o_.out + "/soak.log").c_str(), "we");
  if (!log_) {
    std::fprintf(stderr, "vxsoak: %s/soak.log cannot be written\n", o_.out.c_str());
    return false;
  }
  Log("server %d on %s, %zu corpus files, seed %llu", server_, socket_.c_str(), corpus_.names.size(),
      static_cast<unsigned long long>(o_.seed));
  return true;
}

pid_t Soak::Spawn(std::string const& out, std::string const& err) {
  std::string const j = std::to_string(o_.scanners);
  std::vector<std::string> args = {o_.vxscan, "-a", socket_, "-j", j, "-r", o_.corpus};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int const outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int const errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int const inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t const pid = outFd < 0 || errFd < 0 || inFd < 0 ? -1 : ::fork();
  if (pid == 0) {
    // A process group of its own: the attached scan manager's final wait
    // (any child of its group) must find the server, never a client.
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(inFd, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::close_range(3, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int fd : {outFd, errFd, inFd}) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

Pass* Soak::StartPass(int client) {
  auto pass = std::make_unique<Pass>();
  pass->number = ++nextPass_;
  pass->client = client;
  char name[64];
  std::snprintf(name, sizeof name, "/pass-%04d-c%d", pass->number, client);
  pass->out = o_.out + name + ".out";
  pass->err = o_.out + name + ".err";
  pass->began = Clock::now();
  pass->pid = Spawn(pass->out, pass->err);
  ++f_.passes;
  if (pass->pid <= 0) {
    Fault("pass " + std::to_string(pass->number) + ": the client cannot be started");
    return nullptr;
  }
  running_.push_back(std::move(pass));
  return running_.back().get();
}

void Soak::FinishPass(Pass& pass, int status) {
  std::string const who = "pass " + std::to_string(pass.number) + " (client " + std::to_string(pass.client) + ", pid " +
                          std::to_string(pass.pid) + ")";
  if (pass.hung) return;
  if (pass.dropped) {
    ++f_.dropped;
    Log("%s dropped", who.c_str());
    return;
  }
  ++f_.ended;
  std::string const err = Slurp(pass.err);
  if (!err.empty()) ++f_.withStderr;
  bool const undisturbed = pass.reachedBy.empty();
  ++(undisturbed ? f_.undisturbed : f_.disturbed);
  Verdict const v = Judge(corpus_, reference_, Slurp(pass.out), pass.settled);
  f_.compared += v.compared;
  f_.touched += v.touched;
  f_.touchedChanged += v.touchedChanged;
  f_.touchedErrors += v.touchedErrors;
  f_.brokenAfterLines += v.brokenAfterLines;
  std::string const context = err.empty() ? "" : " (stderr: " + FirstLine(err) + ")";
  for (auto const& fault : v.faults) Fault(who + ": " + fault + context);
  for (auto const& change : v.changes) Log("%s: changed by a disturbance: %s", who.c_str(), change.c_str());
  if (!WIFEXITED(status)) {
    Fault(who + ": ended by signal " + std::to_string(WTERMSIG(status)) + context);
  } else if (undisturbed && WEXITSTATUS(status) != referenceStatus_) {
    Fault(who + ": exit status " + std::to_string(WEXITSTATUS(status)) + " where the reference run ended with " +
          std::to_string(referenceStatus_) + context);
  }
  Log("%s ended, status %d, %zu held to the reference, %zu reachable by %zu disturbances (%zu changed)", who.c_str(),
      WIFEXITED(status) ? WEXITSTATUS(status) : -1, v.compared, v.touched, pass.reachedBy.size(), v.touchedChanged);
}

// Collects the clients that ended; with `again` each gets a new pass.
// Returns whether any ran.
bool Soak::ReapPasses(bool again) {
  for (std::size_t i = 0; i < running_.size();) {
    Pass& pass = *running_[i];
    int status = 0;
    pid_t const r = ::waitpid(pass.pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) {
      ++i;
      continue;
    }
    int const client = pass.client;
    if (r == pass.pid) FinishPass(pass, status);
    running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
    if (again) StartPass(client);
  }
  return !running_.empty();
}

std::unique_ptr<Pass> Soak::RunAlone(int& status) {
  Pass* pass = StartPass(0);
  if (!pass) return nullptr;
  pid_t r = -1;
  while ((r = ::waitpid(pass->pid, &status, WNOHANG)) == 0) {
    CheckHung();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::unique_ptr<Pass> out = std::move(running_.back());
  running_.pop_back();
  if (r != out->pid || out->hung) out.reset();
  return out;
}

void Soak::CheckHung() {
  for (auto& p : running_) {
    Pass& pass = *p;
    if (pass.dropped || pass.hung || std::chrono::duration<double>(Clock::now() - pass.began).count() < kPassLimit)
      continue;
    std::string what = "pass " + std::to_string(pass.number) + " did not end in " +
                       std::to_string(static_cast<int>(kPassLimit)) + " s; client " + Describe(pass.pid);
    for (pid_t s : Scanners()) what += "; scanner " + Describe(s);
    Fault(what);
    ++f_.hung;
    pass.hung = true;  // judged no further
    ::kill(pass.pid, SIGKILL);
  }
}

void Soak::Reload() {
  auto const begin = Clock::now();
  ++f_.reloads;
  try {
    manager_->ReloadBases(o_.bases.c_str());
  } catch (AvEngine::Exception const& e) {
    ++f_.reloadsFailed;
    Fault(std::string("bases reload failed: ") + e.Description());
  }
  double const took = std::chrono::duration<double>(Clock::now() - begin).count();
  f_.reloadSeconds += took;
  f_.reloadLongest = std::max(f_.reloadLongest, took);
  Log("reload took %.3f s", took);
}

std::vector<pid_t> Soak::Scanners() const {
  std::vector<pid_t> out;
  for (pid_t child : Children(server_)) {
    auto const stat = ReadStat(child);
    if (stat && stat->ppid == server_ && stat->state != 'Z' && stat->state != 'X') out.push_back(child);
  }
  return out;
}

// Kills or stops a scanner process at random, and marks the passes it could
// reach: those of the clients on the other end of its own sockets, which the
// server does not hold (all that run when the socket table cannot be read).
void Soak::Disturb(int signal) {
  std::vector<pid_t> scanners = Scanners();
  if (scanners.empty()) return;
  pid_t const pid = scanners[std::uniform_int_distribution<std::size_t>(0, scanners.size() - 1)(rng_)];
  int const pidfd = PidOpen(pid);
  if (pidfd < 0) return;
  // The descriptor names one process; if that is still the server's child
  // now, the signal reaches that scanner or nothing.
  auto const stat = ReadStat(pid);
  if (!stat || stat->ppid != server_) {
    ::close(pidfd);
    return;
  }
  std::vector<Pass*> reached;
  std::size_t reachable = 0;  // clients on the other end of any of its sockets
  auto const peers = UnixPeers();
  if (!peers) {
    ++f_.peersUnknown;
    for (auto& p : running_) reached.push_back(p.get());
  } else {
    std::set<uint32_t> const server = SocketInodes(server_);
    std::set<uint32_t> ownEnds, allEnds;
    for (uint32_t inode : SocketInodes(pid)) {
      auto const it = peers->find(inode);
      if (it == peers->end()) continue;
      allEnds.insert(it->second);
      if (!server.count(inode)) ownEnds.insert(it->second);
    }
    auto const meets = [](std::set<uint32_t> const& a, std::set<uint32_t> const& b) {
      return std::any_of(a.begin(), a.end(), [&](uint32_t i) { return b.count(i) != 0; });
    };
    std::vector<Pass*> anyEnd;
    for (auto& p : running_) {
      std::set<uint32_t> const mine = SocketInodes(p->pid);
      if (meets(mine, ownEnds)) reached.push_back(p.get());
      if (meets(mine, allEnds)) anyEnd.push_back(p.get());
    }
    reachable = anyEnd.size();
    // A scanner whose own channels the server still holds as well: every
    // client it has any socket of.
    if (reached.empty()) reached = anyEnd;
    if (reached.empty()) ++f_.unowned;
    if (reachable > 1) ++f_.manyOwners;
  }
  char const* const what = signal == SIGKILL ? "kill" : "stop";
  std::string passes;
  for (Pass* p : reached) {
    if (p->settled == SIZE_MAX) p->settled = SizeOf(p->out);
    p->reachedBy.push_back(std::string(what) + " of scanner " + std::to_string(pid));
    passes += " " + std::to_string(p->number);
  }
  if (PidSignal(pidfd, signal) != 0) {
    ::close(pidfd);
    return;
  }
  if (signal == SIGSTOP) {
    ++f_.stops;
    stopped_.push_back({pidfd, pid,
                        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(Uniform(kStopShortest, kStopLongest)))});
  } else {
    ++f_.kills;
    ::close(pidfd);
  }
  Log("%s scanner %d, passes reached:%s (sockets to %zu clients)", what, pid, passes.empty() ? " none" : passes.c_str(),
      reachable);
}

void Soak::ContinueDue(bool all) {
  auto const now = Clock::now();
  for (std::size_t i = 0; i < stopped_.size();) {
    if (!all && stopped_[i].until > now) {
      ++i;
      continue;
    }
    // A scanner killed while it was stopped is gone: nothing to continue.
    PidSignal(stopped_[i].pidfd, SIGCONT);
    ::close(stopped_[i].pidfd);
    Log("continue scanner %d", stopped_[i].pid);
    stopped_.erase(stopped_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void Soak::DropClient() {
  std::vector<Pass*> candidates;
  for (auto& p : running_) {
    if (!p->dropped && !p->hung && std::chrono::duration<double>(Clock::now() - p->began).count() >= kDropAfter)
      candidates.push_back(p.get());
  }
  if (candidates.empty()) return;
  Pass* pass = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng_)];
  // A client is this process's own child, not yet waited for: its number
  // is still its own.
  ::kill(pass->pid, SIGKILL);
  pass->dropped = true;
  Log("drop pass %d (client %d, pid %d) after %zu bytes", pass->number, pass->client, pass->pid, SizeOf(pass->out));
}

void Soak::Sample() {
  f_.scannersMost = std::max(f_.scannersMost, Scanners().size());
  f_.descriptorsMost = std::max(f_.descriptorsMost, CountDescriptors(server_));
}

Holdings Soak::Hold() const {
  Holdings h;
  h.descriptors = CountDescriptors(server_);
  for (pid_t parent : {server_, ::getpid()}) {
    for (pid_t child : Children(parent)) {
      auto const stat = ReadStat(child);
      if (!stat || stat->ppid != parent) continue;
      ++(parent == server_ ? h.children : h.ownChildren);
      if (stat->state == 'Z') ++h.zombies;
    }
  }
  h.sockets = CountSockets(tempDir_);
  return h;
}

std::string Soak::HoldingsText(Holdings const& h) const {
  char text[256];
  std::snprintf(text, sizeof text,
                "server descriptors %zu, server children %zu, zombies %zu, socket files %zu, driver children %zu",
                h.descriptors, h.children, h.zombies, h.sockets, h.ownChildren);
  return text;
}

// Says what the server holds beyond what it held at the start.
void Soak::ReportHoldings(Holdings const& end) {
  if (end == start_holdings_) return;
  Fault("at the end " + HoldingsText(end) + "; at the start " + HoldingsText(start_holdings_));
  for (auto const& [fd, target] : DescriptorTargets(server_)) Log("server descriptor %d -> %s", fd, target.c_str());
  for (pid_t child : Children(server_)) Log("server child %s", Describe(child).c_str());
  for (auto const& e : std::filesystem::directory_iterator(tempDir_)) Log("socket dir: %s", e.path().c_str());
}

void Soak::PrintFigures(Holdings const& settled, Holdings const& end, double settleSeconds, uint64_t idleTicks) {
  long const hz = ::sysconf(_SC_CLK_TCK);
  double const idleCpu =
      o_.idleSeconds > 0 ? 100.0 * static_cast<double>(idleTicks) / static_cast<double>(hz) / o_.idleSeconds : 0;
  uint64_t const rssEnd = ResidentKiB(server_);
  double const rssChange = rssFirstMinute_
                               ? 100.0 * (static_cast<double>(rssEnd) - static_cast<double>(rssFirstMinute_)) /
                                     static_cast<double>(rssFirstMinute_)
                               : 0;
  std::printf("soak: %.1f min, %d clients x %d scanners, seed %llu, output in %s\n", o_.minutes, o_.clients,
              o_.scanners, static_cast<unsigned long long>(o_.seed), o_.out.c_str());
  std::printf(
      "passes: %d started, %d ran to their end (%d undisturbed, %d disturbed), %d dropped, %d hung, "
      "%d wrote to stderr\n",
      f_.passes, f_.ended, f_.undisturbed, f_.disturbed, f_.dropped, f_.hung, f_.withStderr);
  std::printf(
      "files: %zu held to the reference; %zu reachable by a disturbance, %zu of them changed "
      "(%zu with an error of the file, %zu of those after lines of objects inside it)\n",
      f_.compared, f_.touched, f_.touchedChanged, f_.touchedErrors, f_.brokenAfterLines);
  std::printf(
      "disturbances: %d scanners killed, %d stopped and continued (%d reaching no running client, %d with "
      "sockets to more than one, %d unknown); %d clients dropped\n",
      f_.kills, f_.stops, f_.unowned, f_.manyOwners, f_.peersUnknown, f_.dropped);
  std::printf("reloads: %d, %d failed, %.2f s on average, longest %.2f s\n", f_.reloads, f_.reloadsFailed,
              f_.reloads ? f_.reloadSeconds / f_.reloads : 0.0, f_.reloadLongest);
  std::printf("server: at most %zu scanners and %zu descriptors at once\n", f_.scannersMost, f_.descriptorsMost);
  std::printf("start:   %s\n", HoldingsText(start_holdings_).c_str());
  std::printf("settled: %s (after %.1f s)\n", HoldingsText(settled).c_str(), settleSeconds);
  std::printf("end:     %s\n", HoldingsText(end).c_str());
  std::printf("server memory: %llu KiB after the first minute, %llu KiB at the end (%+.1f %%)\n",
              static_cast<unsigned long long>(rssFirstMinute_), static_cast<unsigned long long>(rssEnd), rssChange);
  std::printf("server CPU over %.0f idle seconds: %llu ticks of 1/%ld s, %.2f %% of a core\n", o_.idleSeconds,
              static_cast<unsigned long long>(idleTicks), hz, idleCpu);
  if (std::abs(rssChange) > 10)
    Fault("the server's memory changed by " + std::to_string(rssChange) + " % after the first minute");
  if (idleCpu >= 1) Fault("the idle server used " + std::to_string(idleCpu) + " % of a core");
}

int Soak::Run() {
  if (!Prepare()) return 2;
  start_holdings_ = Hold();
  Log("start: %s", HoldingsText(start_holdings_).c_str());

  // The reference: one client alone, nothing disturbed.
  {
    int status = 0;
    auto const ref = RunAlone(status);
    --f_.passes;
    referenceStatus_ = ref && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    reference_ = MakeReference(corpus_, ref ? Slurp(ref->out) : std::string());
    for (auto const& fault : reference_.faults) Fault("reference run: " + fault);
    if (!reference_.faults.empty() || referenceStatus_ < 0) {
      std::printf("vxsoak: the reference run failed (status %d); see %s/soak.log\n", referenceStatus_, o_.out.c_str());
      return 1;
    }
    Log("reference: status %d, %zu files", referenceStatus_, reference_.lines.size());
  }

  double const soakEnd = Now() + o_.minutes * 60;
  double const firstMinute = Now() + std::min(60.0, o_.minutes * 60);
  double nextReload = Now() + Uniform(0.5, 1.5) * o_.reloadEvery;
  double nextKill = Now() + Exp(o_.killEvery), nextStop = Now() + Exp(o_.stopEvery);
  double nextDrop = Now() + Exp(o_.dropEvery);
  double nextSample = Now(), nextProgress = Now() + 60;
  for (int c = 1; c <= o_.clients; ++c) StartPass(c);
  while (Now() < soakEnd && !g_interrupted) {
    ReapPasses(true);
    CheckHung();
    ContinueDue(false);
    double const now = Now();
    if (now >= nextReload) {
      Reload();
      nextReload = Now() + Uniform(0.5, 1.5) * o_.reloadEvery;
    }
    if (now >= nextKill) {
      Disturb(SIGKILL);
      nextKill = now + Exp(o_.killEvery);
    }
    if (now >= nextStop) {
      Disturb(SIGSTOP);
      nextStop = now + Exp(o_.stopEvery);
    }
    if (now >= nextDrop) {
      DropClient();
      nextDrop = now + Exp(o_.dropEvery);
    }
    if (now >= nextSample) {
      Sample();
      nextSample = now + 1;
    }
    if (!rssFirstMinute_ && now >= firstMinute) rssFirstMinute_ = ResidentKiB(server_);
    if (now >= nextProgress) {
      std::printf("%4.0f s: %d passes, %d ended, %zu faults\n", now, f_.passes, f_.ended, faults_.size());
      std::fflush(stdout);
      nextProgress = now + 60;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!rssFirstMinute_) rssFirstMinute_ = ResidentKiB(server_);

  // The last passes run to their end, undisturbed from now on.
  ContinueDue(true);
  Log("soak over, %zu passes still running", running_.size());
  while (ReapPasses(false) && !g_interrupted) {
    CheckHung();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (g_interrupted) {
    std::printf("vxsoak: interrupted\n");
    return 2;
  }

  // The server gets its time to reap and forget; then it idles.
  auto const settleBegin = Clock::now();
  Holdings settled = Hold();
  while (!(settled == start_holdings_) &&
         std::chrono::duration<double>(Clock::now() - settleBegin).count() < kSettleLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = Hold();
  }
  double const settleSeconds = std::chrono::duration<double>(Clock::now() - settleBegin).count();
  Log("settled after %.1f s: %s", settleSeconds, HoldingsText(settled).c_str());
  auto const before = ReadStat(server_);
  std::this_thread::sleep_for(std::chrono::duration<double>(o_.idleSeconds));
  auto const after = ReadStat(server_);
  uint64_t const idleTicks = before && after ? after->cpuTicks - before->cpuTicks : 0;
  if (!before || !after) Fault("the server is gone");
  Holdings const end = Hold();
  Log("end: %s", HoldingsText(end).c_str());
  ReportHoldings(end);
  // The server still serves as it did before: a reload, and a pass alone
  // like the reference.
  Reload();
  int status = 0;
  if (auto last = RunAlone(status)) FinishPass(*last, status);
  PrintFigures(settled, end, settleSeconds, idleTicks);

  if (faults_.empty()) {
    std::printf("soak passed\n");
    return 0;
  }
  std::printf("soak FAILED: %zu faults, the first ones:\n", faults_.size());
  for (std::size_t i = 0; i < faults_.size() && i < 20; ++i) std::printf("  %s\n", faults_[i].c_str());
  std::printf("(all of them in %s/soak.log)\n", o_.out.c_str());
  return 1;
}

}  // namespace

int Run(Options const& options) {
  Options o = options;
  if (!o.seed) o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  Soak soak(o);
  return soak.Run();
}

}  // namespace vxsoak
