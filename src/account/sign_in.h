#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "state/device_auth.h"

namespace brindlewick {

// Shows an address in the user's browser; fails with a text naming why.
using UrlOpener = std::function<Status(const std::string& url)>;

// Runs `xdg-open <url>` (found on PATH, no shell). An opener still running
// after a few seconds has handed over to the browser and counts as success.
Status open_in_browser(const std::string& url);

struct SignInLimits {
  std::chrono::milliseconds attempt = std::chrono::minutes(10);  // for a valid callback
  std::chrono::milliseconds read = std::chrono::seconds(5);      // for a connection's request
};

// Lets the page give up on sign-in. Each attempt takes a ticket when its call
// arrives, in call order; cancel() ends every attempt whose ticket was taken
// before it, whether that attempt is waiting for the browser or has not yet
// started (a busy pool may hold it back), and leaves later ones alone.
class SignInCancel {
 private:
  struct Round {
    UniqueFd event;  // an eventfd, readable once the round is cancelled
    std::atomic<bool> cancelled{false};
  };

 public:
  class Ticket {
   public:
    Ticket() = default;  // for attempts nothing can cancel
    bool cancelled() const { return round_ && round_->cancelled.load(); }
    // Readable once cancelled; -1 when no descriptor could be had, and then
    // the attempt notices only when it next wakes.
    int fd() const { return round_ ? round_->event.get() : -1; }

   private:
    friend class SignInCancel;
    explicit Ticket(std::shared_ptr<const Round> round) : round_(std::move(round)) {}
    std::shared_ptr<const Round> round_;
  };

  Ticket take();
  void cancel();

 private:
  std::mutex mutex_;
  std::shared_ptr<Round> round_;
};

// The device sign-in: a one-shot HTTP listener on 127.0.0.1, the device page
// {webBase}/auth/device?port=P&state=S opened in the browser, then callbacks
// judged until one carries this attempt's state, a sessionId and a token. A
// connection whose peer socket belongs to another local user is answered 403
// whatever it asks. The credentials are stored before the browser hears
// "signed in". A cancelled
// ticket closes the listener, so a callback after it finds nobody listening.
// Errors: "loopback bind failed: ...", "could not open browser: ...", an
// accept error, "sign-in timed out", "sign-in cancelled", or the store's
// error text.
Result<DeviceAuth> sign_in(const std::string& web_base, const UrlOpener& opener,
                           const SignInLimits& limits = {},
                           const SignInCancel::Ticket& ticket = {});

// The raw value of the first `name=` piece of an &-joined query: no decoding.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);

// 32 digits from the system's random source: a state no other page can guess.
std::string make_state_value();

// Reads an expiry as the callback gives it: digits with an optional "+", at most
// 2^64-1; anything else is 0, which makes every reader refresh before use.
std::uint64_t parse_exp(std::string_view text);

// The second whitespace-separated word of a request (its target), splitting at
// every Unicode White_Space character.
std::optional<std::string> request_target(std::string_view request_text);

}  // namespace brindlewick
