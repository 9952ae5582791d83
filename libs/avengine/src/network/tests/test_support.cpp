/*
 * Gives tests scratch directories, a descriptor count for leak checks, a pulse that keeps an event
 * loop turning, and plain socket calls for playing the peer. The pulse comes from a thread that
 * writes to a pipe; the loop watches the other end, so a blocked pass ends and RunUntil can look
 * at its condition and deadline again. WriteFrame and ReadFrame move whole frames through loops
 * that absorb short transfers. The socket helpers report failure as -1 or false.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace nettest {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
  char tmpl[] = "/tmp/vxnetXXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (!p) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

int OpenFdCount() {
  int count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing also shows the descriptor behind d: 4 entries give 3.
  return count - 1;  // the directory's own descriptor
}

// The loop asks for POLLRDNORM, which a timerfd never reports; a pipe fed by
// a small thread does.
struct Ticker::Impl : Net::Fd, Net::IHandler, std::enable_shared_from_this<Ticker::Impl> {
  std::weak_ptr<Net::IPoller> loop;
  int fd = -1, writer = -1;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;

  std::shared_ptr<Net::IHandler> get_handler() override { return shared_from_this(); }
  void set_handler(std::shared_ptr<Net::IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd; }

  bool busy(std::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Net::Fd>) override {}
  void poll_in(std::weak_ptr<Net::Fd>) override {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    // Registers again only once the pipe is empty, so several missed ticks cost one wake-up.
    Arm();
  }
  void poll_out(std::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Net::Fd>) override {}

  void Arm() {
    if (auto l = loop.lock()) l->SetPoll(std::weak_ptr<Net::Fd>(shared_from_this()), Net::POLL_READ);
  }
  ~Impl() override {
    if (fd >= 0) ::close(fd);
    if (writer >= 0) ::close(writer);
  }
};

Ticker::Ticker(std::shared_ptr<Net::IPoller> loop, int period_ms) : impl_(std::make_shared<Impl>()) {
  impl_->loop = loop;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  impl_->fd = ends[0];
  impl_->writer = ends[1];
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, period_ms] {
    std::unique_lock<std::mutex> lock(impl->mutex);
    // The wait doubles as the period and ends early on stop. The pipe is non-blocking: if no pass
    // drains it and it fills, the tick is dropped and the thread still gets to see stop.
    while (!impl->cv.wait_for(lock, std::chrono::milliseconds(period_ms), [impl] { return impl->stop; })) {
      (void)!::write(impl->writer, "t", 1);
    }
  });
  impl_->Arm();
}

// The thread holds a plain pointer to Impl, so it is joined before impl_ is released. The
// registration is withdrawn while the descriptor is still open; Impl closes both ends afterwards.
Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  if (auto l = impl_->loop.lock()) l->RemovePoll(std::weak_ptr<Net::Fd>(impl_));
}

// The condition is tested before the clock, so a result from a late pass still counts. The limit
// is looked at only between passes, so something such as a Ticker must keep Start from blocking.
bool RunUntil(Net::Manager& loop, std::function<bool()> const& done, int limit_ms) {
  auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    loop.Start(true);
  }
  return true;
}

// For "/tmp/a" and length 10, the 7 bytes of "/tmp/a/" get 3 fill bytes: "/tmp/a/ppp". Length 7
// throws, since no byte is left for a name.
std::string PathOfLength(std::string const& dir, std::size_t length, char fill) {
  std::string p = dir + "/";
  if (p.size() >= length) throw std::runtime_error("directory too long");
  p.append(length - p.size(), fill);
  return p;
}

int ConnectUnix(std::string const& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so a zero byte always follows the copied
  // name.
  if (path.size() >= sizeof a.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
bool WriteAll(int fd, void const* data, std::size_t n) {
  auto p = static_cast<char const*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end the
    // test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool ReadAll(int fd, void* data, std::size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
}  // namespace

bool WriteFrame(int fd, std::string const& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                           static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  return WriteAll(fd, head, 4) && WriteAll(fd, payload.data(), payload.size());
}

bool ReadFrame(int fd, std::string& payload) {
  unsigned char head[4];
  if (!ReadAll(fd, head, 4)) return false;
  uint32_t n = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  // The length is checked before the resize, so a garbled header cannot cause a huge allocation;
  // exactly 1048576 bytes still pass.
  if (n > (1u << 20)) return false;
  payload.resize(n);
  return ReadAll(fd, payload.data(), n);
}

bool DrainUntilClosed(int fd, std::size_t* got) {
  char buffer[4096];
  for (;;) {
    ssize_t const n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (got) *got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // Nothing to read means the peer is still open; other errors, such as a reset, count as
    // closed.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

std::vector<std::string> NamesWithPrefix(std::string const& dir, std::string const& prefix) {
  std::vector<std::string> names;
  for (auto const& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace nettest
