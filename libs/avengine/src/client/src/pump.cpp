// The waiting loop of every blocking call.
#include <algorithm>
#include <chrono>

#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "libnet/events.h"
#include "libnet/manager.h"

namespace AvEngine {
namespace Client {

namespace {

// Fires every second while a bounded wait runs, so that a pass never blocks
// longer than that when nothing else happens.
class Tick : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

}  // namespace

void PumpUntil(Net::Manager& loop, std::function<bool()> const& done, int limitSeconds, char const* file, unsigned line,
               WaitWatch const& watch) {
  if (limitSeconds <= 0 && !watch) {
    loop.RunUntil(done);
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto const deadline = limitSeconds > 0 ? Clock::now() + std::chrono::seconds(limitSeconds) : Clock::time_point::max();
  std::shared_ptr<Net::Events> events = loop.GetEvents().lock();
  // The tick holds no state: every wait of the process shares one.
  static std::shared_ptr<Net::Events::Callback> const shared_tick = std::make_shared<Tick>();
  int const tick = events ? events->AddEvent(shared_tick, 1, nullptr) : -1;
  struct Untick {
    std::shared_ptr<Net::Events> events;
    int id;
    ~Untick() {
      if (events && id >= 0) events->RemoveEvent(id);
    }
  } untick{events, tick};
  for (;;) {
    // The watch is asked between the loop's turns, never inside one.
    auto const look = watch ? std::min(deadline, Clock::now() + std::chrono::seconds(1)) : deadline;
    loop.RunUntil([&] { return done() || Clock::now() >= look; });
    if (done()) return;
    if (Clock::now() >= deadline || (watch && !watch())) break;
  }
  throw AvEngine::Error(AvEngine::Error::Reason::NetworkError, "AvEngine::Client", file, line);
}

}  // namespace Client
}  // namespace AvEngine
