// The panel's commands through the dispatcher with a fake host: argument
// checks before any work, settings and autostart files, the collector's
// commands on the pool, and sign-in.

#include "commands/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <thread>

#include "fakes/fake_backend.h"
#include "fakes/fake_host.h"
#include "state/device_auth.h"
#include "state/paths.h"
#include "support/temp_home.h"

namespace brindlewick {
namespace {

using testing::FakeBackend;
using testing::FakeHost;
using testing::read_file;
using testing::TempHome;
using testing::write_file;
using testing::write_script;
namespace fs = std::filesystem;

// One dispatcher over a fake host and a fake collector in the temp home.
struct Fixture {
  explicit Fixture(std::size_t pool_threads = 8) : pool(pool_threads) {}

  TempHome home;
  FakeHost host;
  TaskPool pool;
  SystemClock clock;
  AppContext context{
      host, pool, clock,
      CollectorRunner{[this]() -> Result<fs::path> { return home.path() / "varnel"; }, std::chrono::seconds(20)}};
  Dispatcher dispatcher{context};

  // Calls and waits for the answer, checking it comes exactly once.
  Result<Json> call(std::string_view name, const Json& args = Json::object()) {
    std::atomic<int> answers{0};
    std::optional<Result<Json>> answer;
    std::mutex m;
    dispatcher.dispatch(name, args, [&](Result<Json> r) {
      std::lock_guard lock(m);
      answer = std::move(r);
      ++answers;
    });
    pool.wait_idle();
    EXPECT_EQ(answers.load(), 1) << name;
    return *answer;
  }

  // A main-thread command, answered before dispatch returns, while the pool
  // may still be busy.
  Result<Json> call_now(std::string_view name) {
    std::optional<Result<Json>> answer;
    EXPECT_TRUE(dispatcher.dispatch(name, Json::object(), [&](Result<Json> r) { answer = std::move(r); }));
    if (!answer) return fail("not answered at once");
    return *answer;
  }
};

Result<Json> ok(Json value) { return value; }

TEST(Dispatcher, NamesMatchExactly) {
  Fixture f;
  for (const char* name :
       {"get_setting", "Get_Settings", "GET_SETTINGS", "get_settings ", "", "getSettings", "quit\n"}) {
    EXPECT_EQ(f.call(name).error(), std::string("Command ") + name + " not found");
  }
  EXPECT_TRUE(f.host.exit_codes().empty());
}

TEST(Dispatcher, ArgumentErrorsComeBeforeAnyWork) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::string s = "invalid args `settings` for command `set_settings`: ";
  const std::string j = "invalid args `json` for command `set_collector_config`: ";
  const std::string a = "invalid args `enabled` for command `set_autostart`: ";
  const Case cases[] = {
      {"set_settings", Json::object(), s + "command set_settings missing required key settings"},
      {"set_settings", {{"setting", {}}}, s + "command set_settings missing required key settings"},
      {"set_settings",
       {{"settings", {{"autoSync", true}, {"intervalMinutes", nullptr}}}},
       s + "invalid type: null, expected u64"},
      {"set_settings",
       {{"settings", {{"autoSync", true}, {"intervalMinutes", 2.5}}}},
       s + "invalid type: floating point `2.5`, expected u64"},
      {"set_settings",
       {{"settings", {{"autoSync", true}, {"intervalMinutes", -1}}}},
       s + "invalid value: integer `-1`, expected u64"},
      {"set_settings", {{"settings", {{"intervalMinutes", 5}}}}, s + "missing field `autoSync`"},
      {"set_settings",
       {{"settings", {{"autoSync", "yes"}, {"intervalMinutes", 5}}}},
       s + "invalid type: string \"yes\", expected a boolean"},
      {"set_settings",
       {{"settings", {{"autoSync", true}, {"intervalMinutes", 5}, {"timezone", 1}}}},
       s + "invalid type: integer `1`, expected a string"},
      {"set_settings", {{"settings", nullptr}}, s + "invalid type: null, expected struct SyncSettings"},
      {"set_collector_config", Json::object(), j + "command set_collector_config missing required key json"},
      {"set_collector_config", {{"json", {{"sources", Json::array()}}}}, j + "invalid type: map, expected a string"},
      {"set_autostart", Json::object(), a + "command set_autostart missing required key enabled"},
      {"set_autostart", {{"enabled", "true"}}, a + "invalid type: string \"true\", expected a boolean"},
      {"set_autostart", {{"enabled", 1}}, a + "invalid type: integer `1`, expected a boolean"},
      {"set_autostart", {{"enabled", nullptr}}, a + "invalid type: null, expected a boolean"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(to_compact(c.args));
    EXPECT_EQ(f.call(c.name, c.args).error(), c.error);
  }
  EXPECT_FALSE(fs::exists(f.home.data_dir() / "desktop-settings.json"));
  EXPECT_FALSE(fs::exists(f.home.data_dir() / "config.json"));
  EXPECT_FALSE(fs::exists(f.home.path() / ".config"));
}

TEST(Dispatcher, SettingsRoundTripAndExtraArgumentsAreIgnored) {
  Fixture f;
  EXPECT_EQ(f.call("get_settings", {{"unexpected", 1}}),
            ok(Json::parse(R"({"autoSync":true,"intervalMinutes":15,"timezone":null})")));
  const Json settings = {{"autoSync", false}, {"intervalMinutes", 60}, {"timezone", "Asia/Tokyo"}, {"ignored", true}};
  EXPECT_EQ(f.call("set_settings", {{"settings", settings}, {"other", 1}}), ok(nullptr));
  EXPECT_EQ(to_compact(*f.call("get_settings")), R"({"autoSync":false,"intervalMinutes":60,"timezone":"Asia/Tokyo"})");
}

TEST(Dispatcher, AlertSettingsRoundTripInAFileOfTheirOwn) {
  Fixture f;
  EXPECT_EQ(to_compact(*f.call("get_alert_settings")), R"({"enabled":true,"dailyBudget":null})");
  const Json settings = {{"enabled", false}, {"dailyBudget", {{"tokens", 2000000}}}};
  EXPECT_EQ(f.call("set_alert_settings", {{"settings", settings}}), ok(nullptr));
  EXPECT_EQ(to_compact(*f.call("get_alert_settings")), R"({"enabled":false,"dailyBudget":{"tokens":2000000}})");
  EXPECT_EQ(f.call("set_alert_settings", {{"settings", {{"enabled", true}, {"dailyBudget", {{"usd", 0}}}}}}).error(),
            "invalid args `settings` for command `set_alert_settings`: invalid value: integer `0`, "
            R"(expected {"tokens": N} or {"usd": X} above zero)");
  EXPECT_EQ(f.call("set_alert_settings").error(),
            "invalid args `settings` for command `set_alert_settings`: command set_alert_settings missing "
            "required key settings");
  EXPECT_FALSE(fs::exists(f.home.data_dir() / "desktop-settings.json")) << "the settings file's layout stays";
}

TEST(Dispatcher, AuthAndConfigCommands) {
  Fixture f;
  EXPECT_EQ(f.call("load_auth"), ok(nullptr));
  write_file(f.home.data_dir() / "desktop.json", R"({"exp":5,"token":"t","sessionId":"s","x":1})");
  EXPECT_EQ(to_compact(*f.call("load_auth")), R"({"sessionId":"s","token":"t","exp":5})");
  EXPECT_EQ(f.call("clear_auth"), ok(nullptr));
  EXPECT_EQ(f.call("load_auth"), ok(nullptr));
  EXPECT_EQ(f.call("clear_auth"), ok(nullptr));

  EXPECT_EQ(f.call("set_collector_config", {{"json", R"({"sources":[]})"}}), ok(nullptr));
  EXPECT_EQ(f.call("get_collector_config"), ok("{\n  \"sources\": []\n}\n"));
  EXPECT_EQ(f.call("set_collector_config", {{"json", "{"}}).error().rfind("invalid JSON: ", 0), 0u);

  EXPECT_EQ(f.call("get_config")->at("profile"), "prod");
}

TEST(Dispatcher, WithoutHomeReadersAnswerDefaultsAndWritersFail) {
  Fixture f;
  ::unsetenv("HOME");
  EXPECT_EQ(to_compact(*f.call("get_settings")), R"({"autoSync":true,"intervalMinutes":15,"timezone":null})");
  EXPECT_EQ(f.call("load_auth"), ok(nullptr));
  EXPECT_EQ(f.call("last_sync_at"), ok(nullptr));
  EXPECT_TRUE(f.call("get_config"));
  const Json settings = {{"autoSync", true}, {"intervalMinutes", 1}};
  EXPECT_EQ(f.call("set_settings", {{"settings", settings}}).error(), "no HOME");
  EXPECT_EQ(f.call("clear_auth").error(), "no HOME");
  EXPECT_EQ(f.call("get_collector_config").error(), "no HOME");
  EXPECT_EQ(f.call("set_collector_config", {{"json", R"({"sources":[]})"}}).error(), "no HOME");
  EXPECT_EQ(f.call("get_autostart"), ok(false));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}).error(), "no HOME");
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}).error(), "no HOME");
}

TEST(Dispatcher, LastSyncAtIsTheStateFilesModificationTime) {
  Fixture f;
  EXPECT_EQ(f.call("last_sync_at"), ok(nullptr));
  const auto state = f.home.data_dir() / "state.json";
  write_file(state, "{}");
  const timespec times[2] = {{0, 0}, {1, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), times, 0), 0);
  EXPECT_EQ(f.call("last_sync_at"), ok(1500));
  const timespec later[2] = {{0, 0}, {1765000000, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), later, 0), 0);
  EXPECT_EQ(f.call("last_sync_at"), ok(1765000000999));
  const timespec before_epoch[2] = {{0, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(f.call("last_sync_at"), ok(nullptr));
}

// Start at login is the entry file alone: the settings file never changes.
TEST(Dispatcher, AutostartIsAnEntryInTheUsersAutostartFolder) {
  Fixture f;
  const auto entry = f.home.path() / ".config/autostart/app.brindlewick.Brindlewick.desktop";
  EXPECT_EQ(f.call("get_autostart"), ok(false));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}), ok(nullptr));
  EXPECT_EQ(f.call("get_autostart"), ok(true));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + own_executable()->string() + "\"\n"), std::string::npos) << text;
  // Turning it on again rewrites it; off twice is still off.
  write_file(entry, "stale");
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}), ok(nullptr));
  EXPECT_EQ(read_file(entry), text);
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}), ok(nullptr));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(f.call("get_autostart"), ok(false));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}), ok(nullptr));
  EXPECT_FALSE(fs::exists(f.home.data_dir()));

  // An entry the desktop left behind, even a dangling link, counts as on.
  fs::create_symlink("/nonexistent", entry);
  EXPECT_EQ(f.call("get_autostart"), ok(true));
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}), ok(nullptr));
  EXPECT_FALSE(fs::is_symlink(entry));
}

TEST(Dispatcher, AutostartFollowsAnAbsoluteXdgConfigHomeOnly) {
  struct Case {
    std::string value;  // relative to the temp home when it does not start with '/'
    std::string folder;
  };
  Fixture f;
  const std::string home = f.home.path().string();
  const Case cases[] = {
      {home + "/xdg", home + "/xdg/autostart"},
      {"", home + "/.config/autostart"},
      {"relative/config", home + "/.config/autostart"},
  };
  ASSERT_EQ(::chdir(home.c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("XDG_CONFIG_HOME", c.value.c_str(), 1);
    const fs::path entry = fs::path(c.folder) / "app.brindlewick.Brindlewick.desktop";
    EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}), ok(nullptr));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(f.call("get_autostart"), ok(true));
    EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}), ok(nullptr));
    EXPECT_FALSE(fs::exists(entry));
  }
  EXPECT_FALSE(fs::exists(fs::path(home) / "relative"));
  // With an absolute XDG_CONFIG_HOME no HOME is needed.
  ::setenv("XDG_CONFIG_HOME", (home + "/xdg").c_str(), 1);
  ::unsetenv("HOME");
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}), ok(nullptr));
  EXPECT_EQ(f.call("get_autostart"), ok(true));
}

TEST(Dispatcher, AutostartReportsTheFolderItCannotWrite) {
  Fixture f;
  write_file(f.home.path() / ".config/autostart", "a file where the folder goes");
  EXPECT_EQ(f.call("set_autostart", {{"enabled", true}}).error(), "File exists (os error 17)");
  fs::remove(f.home.path() / ".config/autostart");
  fs::create_directories(f.home.path() / ".config/autostart/app.brindlewick.Brindlewick.desktop/x");
  EXPECT_EQ(f.call("set_autostart", {{"enabled", false}}).error(), "Directory not empty (os error 39)");
}

TEST(Dispatcher, QuitRequestsExitZero) {
  Fixture f;
  EXPECT_EQ(f.call("quit"), ok(nullptr));
  EXPECT_EQ(f.host.exit_codes(), std::vector<int>{0});
}

// A command whose body throws (out of memory, a library fault) is answered
// like any failure, on the calling thread and on the pool, where an escaping
// exception would end the app; the pool goes on serving.
TEST(Dispatcher, ACommandThatThrowsIsAnsweredAndThePoolGoesOn) {
  Fixture f(1);
  f.context.collector.locate = []() -> Result<fs::path> { throw std::runtime_error("locator broke"); };
  f.context.opener = [](const std::string&) -> Status { throw 42; };
  EXPECT_EQ(f.call("get_stats").error(), "command failed: locator broke");
  EXPECT_EQ(f.call("sync_now").error(), "command failed: locator broke");
  EXPECT_EQ(f.call("sign_in").error(), "command failed");

  // On the calling thread: the host refuses the exit.
  class RefusingHost final : public Host {
   public:
    void run_on_main(std::move_only_function<void()> fn) override { fn(); }
    void set_title(std::optional<std::string>) override {}
    void set_tooltip_limit(std::optional<UsageLimit>) override {}
    void notify(const Alert&) override {}
    void emit_event(std::string_view, const Json&) override {}
    void request_exit(int) override { throw std::logic_error("no exit now"); }
    bool has_status_item() override { return true; }
    bool has_panel() override { return true; }
  } host;
  AppContext context{host, f.pool, f.clock};
  Dispatcher dispatcher(context);
  std::optional<Result<Json>> answer;
  ASSERT_TRUE(dispatcher.dispatch("quit", Json::object(), [&](Result<Json> r) { answer = std::move(r); }));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error(), "command failed: no exit now");

  f.context.collector.locate = [&]() -> Result<fs::path> { return f.home.path() / "varnel"; };
  write_script(f.home.path() / "varnel", "printf '{}'");
  EXPECT_EQ(f.call("get_stats"), ok("{}"));
}

TEST(Dispatcher, CollectorCommandsRunOnThePoolAndAnswerOnce) {
  Fixture f;
  EXPECT_EQ(f.call("sync_now").error(), "failed to run collector: No such file or directory (os error 2)");
  write_script(f.home.path() / "varnel", R"(if [ "$1" = stats ]; then printf '{"today":{"tokens":1500}}'; )"
                                         R"(else echo synced; touch "$HOME/.varnel/state.json"; fi)");
  fs::create_directories(f.home.data_dir());
  EXPECT_EQ(f.call("get_stats"), ok(R"({"today":{"tokens":1500}})"));

  // Two syncs in flight at once, each answered on its own.
  std::atomic<int> answers{0};
  auto count = [&](Result<Json> r) {
    EXPECT_EQ(r, ok("synced\n"));
    ++answers;
  };
  ASSERT_TRUE(f.dispatcher.dispatch("sync_now", Json::object(), count));
  ASSERT_TRUE(f.dispatcher.dispatch("sync_now", Json::object(), count));
  f.pool.wait_idle();
  EXPECT_EQ(answers.load(), 2);
  EXPECT_TRUE(f.call("last_sync_at")->is_number_integer());
  EXPECT_TRUE(f.host.events().empty()) << "only background syncs announce themselves";
}

TEST(Dispatcher, SignInOpensTheDevicePageAndAnswersWithTheCredentials) {
  Fixture f;
  ::setenv("VARNEL_WEB_BASE", "http://web.test/", 1);
  std::string opened;
  f.context.opener = [&](const std::string& url) -> Status {
    opened = url;
    return fail("no browser here");
  };
  EXPECT_EQ(f.call("sign_in").error(), "could not open browser: no browser here");
  EXPECT_TRUE(opened.starts_with("http://web.test//auth/device?port=")) << opened;
}

TEST(Dispatcher, CancelSignInEndsTheSignInsCalledBeforeIt) {
  Fixture f(1);
  ::setenv("VARNEL_WEB_BASE", "http://web.test", 1);
  // Far beyond what a cancel takes, and short of the test's own limit.
  f.context.sign_in_limits = {std::chrono::seconds(20), std::chrono::seconds(20)};
  EXPECT_EQ(f.call("cancel_sign_in"), ok(nullptr)) << "nothing to cancel is no failure";

  std::promise<int> opened;
  int opens = 0;
  f.context.opener = [&](const std::string& url) -> Status {
    if (++opens == 1) opened.set_value(std::stoi(url.substr(url.find("port=") + 5)));
    return {};
  };
  std::vector<std::string> answers;
  std::mutex m;
  auto record = [&](Result<Json> r) {
    std::lock_guard lock(m);
    answers.push_back(r ? to_compact(*r) : r.error());
  };

  // Queued behind a busy pool when the page gives up: it must never open the
  // browser once it gets a thread.
  std::promise<void> release;
  f.pool.submit([blocker = release.get_future().share()] { blocker.wait(); });
  ASSERT_TRUE(f.dispatcher.dispatch("sign_in", Json::object(), record));
  EXPECT_EQ(f.call_now("cancel_sign_in"), ok(nullptr));
  release.set_value();
  f.pool.wait_idle();
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(answers, std::vector<std::string>{"sign-in cancelled"});

  // Waiting for the browser: the cancel ends it at once, long before its limit.
  ASSERT_TRUE(f.dispatcher.dispatch("sign_in", Json::object(), record));
  opened.get_future().get();
  EXPECT_EQ(f.call_now("cancel_sign_in"), ok(nullptr));
  f.pool.wait_idle();
  EXPECT_EQ(answers, (std::vector<std::string>{"sign-in cancelled", "sign-in cancelled"}));
  EXPECT_FALSE(load_device_auth());
}

TEST(Dispatcher, TheTitleFollowsSignInSignOutAndAZoneChangeAtOnce) {
  Fixture f;
  FakeBackend backend;
  ::setenv("VARNEL_WEB_BASE", backend.url().c_str(), 1);
  ::setenv("VARNEL_CONVEX_URL", backend.url().c_str(), 1);
  backend.reply("/api/query", 200, R"({"status":"success","value":{"series":[{"tokens":2500000}]}})");
  write_script(f.home.path() / "varnel",
               R"(if [ "$1" = stats ]; then printf '{"today":{"tokens":1500}}'; else exit 1; fi)");
  f.context.opener = [](const std::string& url) -> Status {
    const auto port = std::stoi(url.substr(url.find("port=") + 5));
    const auto state = url.substr(url.find("state=") + 6);
    std::thread([port, state] {
      httplib::Client browser("127.0.0.1", port);
      browser.Get("/callback?state=" + state + "&sessionId=s&token=t&exp=99999999999");
    }).detach();
    return {};
  };
  using Titles = std::vector<std::string>;

  ASSERT_TRUE(f.call("sign_in")) << "the account's figure";
  EXPECT_EQ(f.host.titles(), Titles{"2.5M dev"});
  ASSERT_EQ(f.call("clear_auth"), ok(nullptr));
  EXPECT_EQ(f.host.titles(), (Titles{"2.5M dev", "1.5K dev"})) << "this machine's again";

  const Json tokyo = {{"autoSync", true}, {"intervalMinutes", 15}, {"timezone", "Asia/Tokyo"}};
  ASSERT_EQ(f.call("set_settings", {{"settings", tokyo}}), ok(nullptr));
  EXPECT_EQ(f.host.titles().size(), 3u) << "a new zone, a new day";
  Json slower = tokyo;
  slower["intervalMinutes"] = 60;
  ASSERT_EQ(f.call("set_settings", {{"settings", slower}}), ok(nullptr));
  EXPECT_EQ(f.host.titles().size(), 3u) << "the same zone leaves the title to its interval";
}

}  // namespace
}  // namespace brindlewick
