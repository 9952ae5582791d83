#include "libnet/events.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "libnet/manager.h"
#include "test_util.h"

using namespace Net;

namespace {

struct Clock {
  explicit Clock(int32_t t) : saved(ManagerImp::Global_time) { ManagerImp::Global_time = t; }
  ~Clock() { ManagerImp::Global_time = saved; }
  void set(int32_t t) { ManagerImp::Global_time = t; }
  int32_t saved;
};

// Logs every call as "name:id" (or "name:shutdown").
struct Logged : Events::Callback {
  Logged(std::vector<std::string>& log, std::string name, bool again = false)
      : log(log), name(std::move(name)), again(again) {}
  bool Fn(int, void*) override {
    log.push_back(name);
    if (action) action();
    if (throws) throw std::runtime_error("boom");
    return again;
  }
  void Shutdown(int, void*) override { log.push_back(name + ":shutdown"); }
  std::vector<std::string>& log;
  std::string name;
  bool again;
  bool throws = false;
  std::function<void()> action;
};

struct Hook : Events::Callback1 {
  bool BeforePoll(int, void*) override {
    ++before;
    return keep;
  }
  bool AfterPoll(int, void*) override {
    ++after;
    return keep;
  }
  int before = 0, after = 0;
  bool keep = true;
};

}  // namespace

TEST(Events, IdsTimeoutAndDueRule) {
  Clock clock(100);
  EventsImp t;
  std::vector<std::string> log;
  EXPECT_EQ(t.Timeout(), -1);
  EXPECT_EQ(t.AddEvent(std::make_shared<Logged>(log, "a"), 5, nullptr), 0);
  EXPECT_EQ(t.AddEvent(std::make_shared<Hook>(), nullptr), 1);
  clock.set(103);
  EXPECT_EQ(t.Timeout(), 2);
  t.Run(true);
  EXPECT_TRUE(log.empty());
  clock.set(106);
  EXPECT_EQ(t.Timeout(), 0);
  t.Run(false);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_EQ(t.Timeout(), -1);

  // The clock going back makes an event due at once.
  t.AddEvent(std::make_shared<Logged>(log, "back"), 10, nullptr);
  clock.set(95);
  t.Run(true);
  EXPECT_EQ(log.back(), "back");
}

TEST(Events, OrderOfEqualDueTimes) {
  Clock clock(0);
  EventsImp t;
  std::vector<std::string> log;
  auto add = [&](const char* n, int s) {
    t.AddEvent(std::make_shared<Logged>(log, n), s, nullptr);
  };
  add("A", 10);
  add("B", 20);
  add("C", 10);  // before A
  add("D", 20);  // after B
  clock.set(30);
  t.Run(true);
  EXPECT_EQ(log, (std::vector<std::string>{"C", "A", "B", "D"}));
}

TEST(Events, PeriodicRemovedInsideAndAddedInside) {
  Clock clock(0);
  EventsImp t;
  std::vector<std::string> log;
  auto periodic = std::make_shared<Logged>(log, "p", true);
  const int pid = t.AddEvent(periodic, 2, nullptr);
  clock.set(5);
  t.Run(true);  // fires once although late, then waits a full period
  EXPECT_EQ(t.Timeout(), 2);
  auto inner = std::make_shared<Logged>(log, "inner");
  periodic->action = [&] {
    t.AddEvent(inner, 0, nullptr);
    t.RemoveEvent(pid);
  };
  clock.set(7);
  t.Run(true);
  EXPECT_EQ(log, (std::vector<std::string>{"p", "p"}));
  t.Run(false);  // the event added inside is examined in the next run
  EXPECT_EQ(log, (std::vector<std::string>{"p", "p", "inner"}));
  clock.set(100);
  t.Run(false);
  EXPECT_EQ(log.size(), 3u);  // removed although Fn returned true
}

TEST(Events, ThrowingCallbackLeavesTableConsistent) {
  Clock clock(0);
  EventsImp t;
  std::vector<std::string> log;
  auto bad = std::make_shared<Logged>(log, "bad", true);
  bad->throws = true;
  auto later = std::make_shared<Logged>(log, "later");
  auto added = std::make_shared<Logged>(log, "added");
  bad->action = [&] {
    t.AddEvent(added, 0, nullptr);
  };
  t.AddEvent(bad, 1, nullptr);
  t.AddEvent(later, 2, nullptr);
  clock.set(2);
  EXPECT_THROW(t.Run(true), std::runtime_error);
  // Not stuck in a run: additions are scheduled, the thrower is gone, the
  // rest fires next time.
  EXPECT_EQ(t.ScheduledCount(), 2u);
  t.Run(false);
  EXPECT_EQ(log, (std::vector<std::string>{"bad", "later", "added"}));
  EXPECT_EQ(t.ScheduledCount(), 0u);
}

TEST(Events, ShutdownHandsRemainingEventsTheirShutdown) {
  Clock clock(0);
  EventsImp t;
  std::vector<std::string> log;
  auto hook = std::make_shared<Hook>();
  t.AddEvent(hook, nullptr);
  t.AddEvent(std::make_shared<Logged>(log, "x"), 50, nullptr);
  const int removed = t.AddEvent(std::make_shared<Logged>(log, "y"), 60, nullptr);
  t.RemoveEvent(removed);
  t.Shutdown();
  EXPECT_EQ(t.AddEvent(std::make_shared<Logged>(log, "z"), 1, nullptr), -1);
  EXPECT_EQ(t.AddEvent(std::make_shared<Hook>(), nullptr), 4);  // the refused one used id 3
  t.Run(true);
  EXPECT_EQ(log, std::vector<std::string>{"x:shutdown"});
  EXPECT_EQ(t.Timeout(), -1);
  EXPECT_EQ(hook->before, 1);
  t.Run(false);
  EXPECT_EQ(hook->after, 1);
  hook->keep = false;
  t.Run(true);
  EXPECT_EQ(t.HookCount(), 1u);  // the dropped hook is gone, the later one stays
}

// A callback that turns the loop runs the table again inside the run that
// called it, as the loop's turn does: Run(true), the wait, Run(false).  The
// nested runs skip the callback in progress, fire the other due events, and
// change no list under the walk around them: an event removed there is never
// called, one added there first fires in the run after the outer one.
TEST(Events, NestedRunsLeaveTheOuterWalkIntact) {
  for (const bool as_hook : {false, true}) {
    SCOPED_TRACE(as_hook ? "hook" : "timed event");
    Clock clock(100);
    EventsImp t;
    std::vector<std::string> log;
    auto nester = std::make_shared<nettest::Nesting>(log, [&] {
      t.Run(true);
      t.Run(false);
    });
    // All due at 100; each added one goes in front: N, Z, Y.
    const int y = t.AddEvent(std::make_shared<Logged>(log, "Y"), 0, nullptr);
    auto z = std::make_shared<Logged>(log, "Z");
    auto x = std::make_shared<Logged>(log, "X");
    z->action = [&] {
      t.AddEvent(x, 0, nullptr);
      t.RemoveEvent(y);
    };
    t.AddEvent(z, 0, nullptr);
    nettest::add_nesting(t, nester, as_hook);
    t.Run(true);
    EXPECT_EQ(nester->calls, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"N:in", "Z", "N:out"}));
    EXPECT_EQ(t.ScheduledCount(), 1u);  // X, pending no more
    EXPECT_EQ(t.Timeout(), 0);
    log.clear();
    t.Run(false);
    if (as_hook) EXPECT_EQ(log, (std::vector<std::string>{"N:after", "X"}));
    else EXPECT_EQ(log, std::vector<std::string>{"X"});
    EXPECT_EQ(t.ScheduledCount(), 0u);
  }
}

// While a nested run waits, the event whose Fn turned the loop does not
// bound the wait (it is re-armed when Fn returns); the others still do, also
// when the nested run has re-armed them out of order.
TEST(Events, TimeoutInsideANestedRun) {
  Clock clock(90);
  EventsImp t;
  std::vector<std::string> log;
  std::vector<int> waits;
  auto nester = std::make_shared<Logged>(log, "W", true);
  nester->action = [&] {
    if (nettest::count(log, "W") > 1) return;
    t.Run(true);
    waits.push_back(t.Timeout());
  };
  t.AddEvent(std::make_shared<Logged>(log, "A", true), 10, nullptr);  // due at 100, then 110
  clock.set(100);
  t.AddEvent(std::make_shared<Logged>(log, "B"), 7, nullptr);  // due at 107
  t.AddEvent(nester, 0, nullptr);                              // due at 100, in front
  t.Run(true);
  EXPECT_EQ(log, (std::vector<std::string>{"W", "A"}));
  EXPECT_EQ(waits, std::vector<int>{7});
  EXPECT_EQ(t.Timeout(), 0);  // W, re-armed at 100 + 0
}

// A shutdown that a nested run carries out reaches every event but the one
// in progress, which hears of it in the next run, after its Fn has returned.
TEST(Events, ShutdownCarriedOutByANestedRun) {
  Clock clock(100);
  EventsImp t;
  std::vector<std::string> log;
  auto nester = std::make_shared<Logged>(log, "W", true);
  nester->action = [&] {
    t.Shutdown();
    t.Run(true);
  };
  t.AddEvent(std::make_shared<Logged>(log, "E"), 50, nullptr);
  t.AddEvent(nester, 0, nullptr);
  t.Run(true);
  EXPECT_EQ(log, (std::vector<std::string>{"W", "E:shutdown"}));
  EXPECT_EQ(t.ScheduledCount(), 1u);
  t.Run(false);
  EXPECT_EQ(log, (std::vector<std::string>{"W", "E:shutdown", "W:shutdown"}));
  EXPECT_EQ(t.Timeout(), -1);
}
