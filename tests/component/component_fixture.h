// Shared pieces of the component tests: a component on a registered simulated port, and a log of
// handler calls that the test thread can wait on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/comthd.h"
#include "src/rs232c.h"
#include "testing/sim_port.h"

namespace component_test {

using namespace std::chrono_literals;

// Generous: only a hang runs into it.
inline constexpr std::chrono::milliseconds kDeadline = 10s;

// Handler calls, in the order they happened, from any thread.
class CallLog {
 public:
  void Add(std::string entry) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }
  // False when fewer than `count` entries arrived within the deadline.
  bool WaitForCount(std::size_t count) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kDeadline, [&] { return entries_.size() >= count; });
  }
  // A handler that logs `name`.
  vcl::TNotifyEvent Recorder(const std::string& name) {
    return [this, name](vcl::TObject*) { Add(name); };
  }

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// The event thread of `rs` when `sender` is it, else nullptr.
inline tcommthread* EventThreadOf(vcl::TObject* sender, const Trs232c& rs) {
  auto* thread = dynamic_cast<tcommthread*>(sender);
  return thread != nullptr && thread->owner == &rs ? thread : nullptr;
}

class ComponentTest : public ::testing::Test {
 protected:
  static constexpr const char* kPortName = "SIMCOMPONENT";

  std::shared_ptr<gurivo::test::SimPort> port_ = gurivo::test::SimPort::Register(kPortName);
  CallLog log_;
  std::unique_ptr<Trs232c> rs_ = NewComponent();

  static std::unique_ptr<Trs232c> NewComponent(vcl::TComponent* owner = nullptr) {
    auto rs = std::make_unique<Trs232c>(owner);
    rs->portname = kPortName;
    return rs;
  }
  // Opens the port and waits until the event thread is blocked in its first wait.
  void OpenAndWait() {
    ASSERT_TRUE(rs_->Open());
    ASSERT_TRUE(port_->WaitUntilWaiting(kDeadline));
  }
};

}  // namespace component_test
