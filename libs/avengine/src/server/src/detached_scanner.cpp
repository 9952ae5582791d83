/*
 * Hides the scanner's implementation behind a thin wrapper: the constructor builds it, and Start
 * and Stop pass straight on to it, Start handing over the four channel descriptors.
 */
#include "avengine/server/detached_scanner.h"

#include <utility>

#include "avengine/errors.h"
#include "avengine/server/detached_scanner_impl.h"

namespace AvEngine {
namespace Server {

DetachedScanner::DetachedScanner(std::shared_ptr<IScanner> scanner, int32_t requestLimit) {
  try {
    // Must be owned by a shared_ptr: the implementation's Start calls shared_from_this.
    m_impl = std::make_shared<DetachedScannerImpl>(std::move(scanner), requestLimit);
  } catch (...) {
    // Whatever building throws, a failed allocation included, reaches the caller as Error.
    throw Error(Error::Reason::Undefined, "AvEgine::Server", "libs/avengine/src/server/detached_scanner", 16);
  }
}

DetachedScanner::~DetachedScanner() = default;

void DetachedScanner::Start(std::shared_ptr<Net::Fd_IO> clientCommandFd, std::shared_ptr<Net::Fd_IO> clientEventFd,
                            std::shared_ptr<Net::Fd_IO> scanManagerEventFd,
                            std::shared_ptr<Net::Fd_IO> scanManagerCommandFd) {
  m_impl->Start(std::move(clientCommandFd), std::move(clientEventFd), std::move(scanManagerEventFd),
                std::move(scanManagerCommandFd));
}

void DetachedScanner::Stop() { m_impl->Stop(); }

}  // namespace Server
}  // namespace AvEngine
