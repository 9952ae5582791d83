// vxscan run inside a child of the test, for a test that bounds some of a
// run's waits apart from -w (vxscan::Options::tested and earlier), which no
// command line can do.

#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common_files/ipc/signal_cleanup.h"
#include "common_files/util/standard_output.h"
#include "vxscan.h"

namespace vxscantest {

// The bound of the waits that a test does not test, in seconds; a server
// bounds its start by its own 30 s anyway.
constexpr int kGenerousWait = 120;

// The options of the command line `args` (without the program's name); a
// command line that does not parse fails the test.
inline vxscan::Options Parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "vxscan");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  vxscan::Options options;
  std::string error;
  EXPECT_TRUE(vxscan::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, error)) << error;
  return options;
}

// Forks a child that runs `options` as vxscan's main runs them (SIGPIPE and
// SIGXFSZ ignored, the signal cleanup installed, the subreaper of what it
// starts, the report flushed and checked at the end), standard output and
// error on the descriptors `out` and `err`, and ends with vxscan's exit
// status; `setup` runs in the child first.  The child's pid, or -1.
inline pid_t RunInChild(vxscan::Options const& options, int out, int err,
                        std::function<void()> const& setup = nullptr) {
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid != 0) return pid;
  if (::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(98);
  if (setup) setup();
  namespace Out = CommonFiles::Util::StandardOutput;
  namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
  Out::IgnoreSigpipe();
  std::signal(SIGXFSZ, SIG_IGN);
  (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
  (void)SignalCleanup::AdoptDescendants();
  int const ran = Out::Finish("vxscan", vxscan::Run(options), 2, Out::ReaderGone::kSigpipe);
  std::fflush(nullptr);
  ::_exit(ran);
}

}  // namespace vxscantest
