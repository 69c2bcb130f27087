#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brindlewick {

// The usage limit window the tray's tooltip describes, as the collector gives
// it; the shell words it in the page's language, which only the shell knows.
struct UsageLimit {
  std::string kind;  // "5h", "week", or "<N>m"
  double used_percent = 0;
  std::optional<std::string> resets_local;  // "YYYY-MM-DDTHH:MM" in the stats' zone
  std::optional<std::string> today;         // "YYYY-MM-DD", the stats' last day
  std::string assistant = "Codex";          // whose window: "Codex" or "Claude Code"

  bool operator==(const UsageLimit&) const = default;
};

// A desktop notification to give: a limit window past a threshold, or the
// day's budget crossed. The shell words it in the page's language.
struct Alert {
  enum class Kind { kLimit, kBudget };
  Kind kind = Kind::kLimit;
  UsageLimit limit;   // kLimit: the window, as the tooltip describes one
  int threshold = 0;  // kLimit: 80 or 95 (percent)
  bool budget_in_usd = false;  // kBudget: the unit, else tokens
  double budget = 0;           // kBudget: the day's budget
  double spent = 0;            // kBudget: today's figure in that unit

  bool operator==(const Alert&) const = default;
};

// What the platform-free core needs from the desktop shell. The GTK backend
// implements it for the app, the invoke host for the command line, and tests
// use a recording fake.
class Host {
 public:
  virtual ~Host() = default;

  // Queues fn to run on the main (UI) thread. Callable from any thread.
  virtual void run_on_main(std::move_only_function<void()> fn) = 0;

  // The text beside the tray icon; none shows the icon alone. Callable from any
  // thread: the change itself is made on the main thread. Errors are dropped.
  virtual void set_title(std::optional<std::string> title) = 0;

  // The tooltip's description under the title: the limit most used; none
  // shows the title alone. Callable from any thread, as set_title.
  virtual void set_tooltip_limit(std::optional<UsageLimit> limit) = 0;

  // Shows a desktop notification. Callable from any thread; one that cannot
  // be shown (no notification service) is dropped.
  virtual void notify(const Alert& alert) = 0;

  // Sends a named event with a JSON payload to the page. Callable from any
  // thread; an undeliverable event is dropped.
  virtual void emit_event(std::string_view name, const Json& payload) = 0;

  // Ends the main loop; the process then exits with code, waiting for nothing.
  virtual void request_exit(int code) = 0;

  // Whether the tray icon "main" exists yet (the title refresh does nothing
  // before it does). Callable from any thread.
  virtual bool has_status_item() = 0;

  // Whether the panel window "main" exists. Callable from any thread.
  virtual bool has_panel() = 0;
};

}  // namespace brindlewick
