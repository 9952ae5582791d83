#pragma once
// The scanner process object: what a freshly forked scanner child runs.

#include <cstdint>
#include <memory>

#include "libnet/fd_io.h"

namespace AvEngine {
namespace Server {

class IScanner;
class DetachedScannerImpl;

// Thrown only in a freshly forked scanner child to leave the server's call
// stack; caught only by the server's loop driver.  Deliberately no base.
class NetManagerStoppingException {};

class DetachedScanner {
 public:
  // File scan requests a scanner process serves before it retires.
  static constexpr int32_t kRequestLimit = 10000;

  // Throws AvEngine::Error (reason -1) when the implementation cannot be made.
  // A request limit other than the default serves tests.
  explicit DetachedScanner(std::shared_ptr<IScanner> scanner, int32_t requestLimit = kRequestLimit);
  // Releases the implementation; does not stop the scanner.
  virtual ~DetachedScanner();
  DetachedScanner(const DetachedScanner&) = delete;
  DetachedScanner& operator=(const DetachedScanner&) = delete;

  // Serves the four channels (client commands, client events, scan-manager
  // events, scan-manager commands) and returns once the scanner has stopped.
  void Start(std::shared_ptr<Net::Fd_IO> clientCommandFd, std::shared_ptr<Net::Fd_IO> clientEventFd,
             std::shared_ptr<Net::Fd_IO> scanManagerEventFd, std::shared_ptr<Net::Fd_IO> scanManagerCommandFd);
  void Stop();

 private:
  std::shared_ptr<DetachedScannerImpl> m_impl;
};

}  // namespace Server
}  // namespace AvEngine
