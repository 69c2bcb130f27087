#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace brindlewick::testing {

// Records what the core asked of the desktop; main-thread work runs inline.
class FakeHost final : public Host {
 public:
  void run_on_main(std::move_only_function<void()> fn) override { fn(); }
  void set_title(std::optional<std::string> title) override {
    std::lock_guard lock(mutex_);
    titles_.push_back(title.value_or(""));
  }
  void set_tooltip_limit(std::optional<UsageLimit> limit) override {
    std::lock_guard lock(mutex_);
    limits_.push_back(std::move(limit));
  }
  void notify(const Alert& alert) override {
    std::lock_guard lock(mutex_);
    alerts_.push_back(alert);
  }
  void emit_event(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(name) + " " + to_compact(payload));
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
  }
  bool has_status_item() override { return status_item_; }
  bool has_panel() override { return true; }

  void set_status_item(bool present) { status_item_ = present; }
  std::vector<std::string> titles() const {
    std::lock_guard lock(mutex_);
    return titles_;
  }
  std::vector<std::optional<UsageLimit>> limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
  }
  std::vector<Alert> alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> titles_, events_;
  std::vector<std::optional<UsageLimit>> limits_;
  std::vector<int> exit_codes_;
  std::vector<Alert> alerts_;
  bool status_item_ = true;
};

}  // namespace brindlewick::testing
