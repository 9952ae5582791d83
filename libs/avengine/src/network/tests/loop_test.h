#pragma once
// The fixture of the connection layer's tests: a private directory, a loop
// that a ticker keeps from blocking, a factory on that loop, and a check that
// the test leaves as many descriptors open as it found.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "avengine/network/net_factory.h"
#include "libnet/manager.h"
#include "test_support.h"

namespace nettest {

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = OpenFdCount();
    dir_.emplace();
    loop_ = std::make_shared<Net::Manager>();
    ticker_.emplace(loop_, 20);
    factory_ = std::make_shared<AvEngine::Network::NetFactory>(loop_);
  }
  void TearDown() override {
    factory_.reset();
    ticker_.reset();
    loop_.reset();
    dir_.reset();
    EXPECT_EQ(OpenFdCount(), fds_before_) << "descriptor leak";
  }
  // A few passes, for steps that show no sign of their completion.
  void Settle() {
    for (int i = 0; i < 5; ++i) loop_->Start(true);
  }

  std::optional<TempDir> dir_;
  std::shared_ptr<Net::Manager> loop_;
  std::optional<Ticker> ticker_;
  std::shared_ptr<AvEngine::Network::NetFactory> factory_;
  int fds_before_ = 0;
};

}  // namespace nettest
