/*
 * Exercises a wrapper that turns a member function and a shared_ptr into a callable holding only a
 * weak reference to the target. Calls that arrive are recorded in vectors for comparison. The
 * cases cover a live target, a vanished one and an extra bound argument.
 */
#include "common_files/util/weak_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using CommonFiles::Util::weak_call;

struct Callback {
  std::vector<int> seen;
};

struct Target {
  std::vector<std::string> calls;
  void none() { calls.push_back("none"); }
  void one(int a) { calls.push_back("one " + std::to_string(a)); }
  void four(int a, int b, const std::string& c, double d) {
    // The sum and the truncated d make (1, 2, "x", 9.0) read "four 3x9".
    calls.push_back("four " + std::to_string(a + b) + c + std::to_string(static_cast<int>(d)));
  }
  void with_callback(int a, const std::shared_ptr<Callback>& cb) { cb->seen.push_back(a); }
};

TEST(WeakCallTest, CallsLiveTargetWithArguments) {
  auto t = std::make_shared<Target>();
  std::function<void()> f0 = weak_call(std::mem_fn(&Target::none), t);
  std::function<void(int)> f1 = weak_call(&Target::one, t);
  std::function<void(int, int, std::string, double)> f4 = weak_call(std::mem_fn(&Target::four), t);
  f0();
  f1(5);
  f4(1, 2, "x", 9.0);
  EXPECT_EQ(t->calls, (std::vector<std::string>{"none", "one 5", "four 3x9"}));
}

TEST(WeakCallTest, VanishedTargetMakesCallInert) {
  auto t = std::make_shared<Target>();
  std::weak_ptr<Target> watch = t;
  auto call = weak_call(&Target::one, t);
  EXPECT_EQ(t.use_count(), 1);  // the callback holds no strong reference
  t.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_NO_THROW(call(3));
}

TEST(WeakCallTest, BoundCallbackObjectIsPassedAndHeldStrongly) {
  using namespace std::placeholders;
  auto t = std::make_shared<Target>();
  auto cb = std::make_shared<Callback>();
  // _1 stands for the target and _2 for the caller's int, while cb is copied into the bind object.
  std::function<void(int)> f = weak_call(std::bind(&Target::with_callback, _1, _2, cb), t);
  std::weak_ptr<Callback> cb_watch = cb;
  cb.reset();
  ASSERT_FALSE(cb_watch.expired());  // the bound value keeps it
  f(42);
  EXPECT_EQ(cb_watch.lock()->seen, std::vector<int>{42});
  // Emptying f destroys the bind object, and with it the last strong reference to the callback.
  f = nullptr;
  EXPECT_TRUE(cb_watch.expired());
}

}  // namespace
