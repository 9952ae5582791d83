#pragma once
// Helpers shared by the connection layer's tests and benchmark.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libnet/interfaces.h"
#include "libnet/manager.h"

namespace nettest {

// A private temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string const& path() const { return path_; }
  std::string operator/(std::string const& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Number of open descriptors of this process.
int OpenFdCount();

// A periodic timer registered with a loop, so that a pass never blocks for
// longer than the period while a test waits for something.
class Ticker {
 public:
  Ticker(std::shared_ptr<Net::IPoller> loop, int period_ms);
  ~Ticker();
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs single passes of the loop until `done` holds or the time limit passes;
// returns whether `done` held.  The limit only keeps a peer that never
// answers from hanging a test: a minute, which a busy machine does not
// reach for what takes milliseconds.
bool RunUntil(Net::Manager& loop, std::function<bool()> const& done, int limit_ms = 60000);

// A path of exactly `length` bytes inside `dir` (dir must be shorter).
std::string PathOfLength(std::string const& dir, std::size_t length, char fill = 'p');

// A blocking Unix-domain client connected to `path`, -1 on failure.
int ConnectUnix(std::string const& path);

// Writes and reads one transport frame (32-bit big-endian length, payload)
// on a blocking descriptor.
bool WriteFrame(int fd, std::string const& payload);
bool ReadFrame(int fd, std::string& payload);

// Reads whatever has arrived on `fd` without waiting, adding the number of
// bytes to `*got` when given; true when the peer has closed its end.
bool DrainUntilClosed(int fd, std::size_t* got = nullptr);

// The names in `dir` that begin with `prefix`.
std::vector<std::string> NamesWithPrefix(std::string const& dir, std::string const& prefix);

// A handler that only marks that it was called.
inline void SetTrue(bool* flag) { *flag = true; }

}  // namespace nettest
