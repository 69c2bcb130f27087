#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/device_auth.h"
#include "state/result.h"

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

// The device sign-in: a one-shot HTTP listener on 127.0.0.1, the device page
// {webBase}/auth/device?port=P&state=S opened in the browser, then callbacks
// judged until one carries this attempt's state, a sessionId and a token. The
// credentials are stored before the browser hears "signed in".
// Errors: "loopback bind failed: ...", "could not open browser: ...", an
// accept error, "sign-in timed out", or the store's error text.
Result<DeviceAuth> sign_in(const std::string& web_base, const UrlOpener& opener,
                           const SignInLimits& limits = {});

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
