#include "commands/invoke.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>

#include "commands/dispatcher.h"
#include "host/host.h"
#include "sync/alerts.h"
#include "sync/usage_limit.h"

namespace brindlewick {
namespace {

// The command line's stand-in for the desktop: effects become lines on
// standard error, and the calling thread plays the main loop.
class InvokeHost final : public Host {
 public:
  explicit InvokeHost(std::ostream& err) : err_(err) {}

  void run_on_main(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    ready_.notify_one();
  }
  void set_title(std::optional<std::string> title) override {
    run_on_main([this, t = std::move(title)] { err_ << "title: " << t.value_or("") << "\n"; });
  }
  // In English, and only when there is one: no limit is no line.
  void set_tooltip_limit(std::optional<UsageLimit> limit) override {
    if (!limit) return;
    run_on_main(
        [this, line = "tooltip: " + describe_limit(*limit, "en")] { err_ << line << "\n"; });
  }
  void notify(const Alert& alert) override {
    const AlertText text = describe_alert(alert, "en");
    run_on_main(
        [this, line = "alert: " + text.summary + ": " + text.body] { err_ << line << "\n"; });
  }
  void emit_event(std::string_view name, const Json& payload) override {
    run_on_main([this, line = "event: " + std::string(name) + " " + to_compact(payload)] {
      err_ << line << "\n";
    });
  }
  void request_exit(int code) override {
    err_ << "exit: " << code << "\n";
    exit_code_ = code;
  }
  bool has_status_item() override { return true; }
  bool has_panel() override { return false; }

  // Runs queued main-thread work until `done` holds.
  void run_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        fn();
        lock.lock();
      }
      if (done()) return;
      ready_.wait(lock, [&] { return !queue_.empty(); });
    }
  }

  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::ostream& err_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> queue_;
  std::optional<int> exit_code_;
};

}  // namespace

int run_invoke(std::span<const std::string> args, std::ostream& out, std::ostream& err,
               const CollectorRunner& collector) {
  if (args.empty() || args.size() > 2) {
    err << "usage: brindlewick invoke <command> [<args-json>]\n";
    return 2;
  }
  Json call_args = Json::object();
  if (args.size() == 2) {
    try {
      call_args = Json::parse(args[1]);
    } catch (const Json::exception& e) {
      err << "brindlewick: <args-json> is not valid JSON: " << e.what() << "\n";
      return 2;
    }
    if (!call_args.is_object()) {
      err << "brindlewick: <args-json> must be a JSON object, for example '{}'\n";
      return 2;
    }
  }

  InvokeHost host(err);
  TaskPool pool;
  SystemClock clock;
  AppContext context{host, pool, clock, collector};
  Dispatcher dispatcher(context);

  std::optional<Result<Json>> answer;
  dispatcher.dispatch(args[0], call_args, [&](Result<Json> result) {
    host.run_on_main([&answer, r = std::move(result)]() mutable { answer = std::move(r); });
  });
  host.run_until([&] { return answer.has_value(); });
  pool.wait_idle();
  host.run_until([] { return true; });  // effects queued by jobs that just ended

  if (answer->has_value()) {
    out << to_compact(**answer) << "\n";
  } else {
    out << to_compact(Json(answer->error())) << "\n";
  }
  out.flush();
  if (!answer->has_value()) return 1;
  return host.exit_code().value_or(0);
}

}  // namespace brindlewick
