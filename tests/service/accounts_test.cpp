// Accounts over a real store of either engine, often two stores on one
// database as two service processes have: sign-in limits under concurrent
// attempts, the cap on password checks and one approval per device link.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/pg_db.h"
#include "core/sqlite_db.h"
#include "harness.h"

namespace brindlewick::service::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kDayMs = 86'400'000;
const std::string kRight = "correct horse";

// Two stores on one database, as two service processes would open it, and a
// plain connection to look at the tables.
struct SharedStore {
  explicit SharedStore(Engine engine) {
    init_secrets();
    if (engine == Engine::kSqlite) {
      const auto file = home.path() / "service.db";
      a = open_sqlite_store(file).value();
      b = open_sqlite_store(file).value();
      raw = [file] { return sql::open_sqlite(file); };
    } else {
      const std::string url = PgCluster::shared().new_database();
      a = open_postgres_store(url, 4).value();
      b = open_postgres_store(url, 4).value();
      raw = [url] { return sql::open_postgres(url); };
    }
  }

  std::int64_t count(const std::string& table) {
    auto c = raw();
    const std::string text = "SELECT COUNT(*) FROM " + table;
    sql::Query q(c->prepare(text.c_str()));
    return q.step() ? q.i64(0) : -1;
  }

  brindlewick::testing::TempHome home;
  std::unique_ptr<Store> a, b;
  std::function<std::unique_ptr<sql::Connection>()> raw;
};

class SignIn : public ::testing::TestWithParam<Engine> {};

// Checks passwords by comparing with kRight, counting the calls: the stored
// hash is a real one, but the tests are about how often it is consulted.
struct CountedCheck {
  std::atomic<int> calls{0};
  std::chrono::milliseconds takes{0};
  auto fn() {
    return [this](const std::string&, std::string_view password) {
      ++calls;
      std::this_thread::sleep_for(takes);
      return password == kRight;
    };
  }
};

TEST_P(SignIn, ConcurrentGuessesCheckNoMoreThanTheAllowanceLeft) {
  struct Case {
    const char* what;
    int earlier;         // wrong guesses from the address before the burst
    bool earlier_at_ada; // at ada (else at other names each time)
    bool burst_at_ada;   // the burst guesses at ada (else a new name each)
    int left;
  };
  const Case cases[] = {
      {"one account from one address", 4, true, true, 1},
      {"many names from one address", 18, false, false, 2},
      {"the address limit bounds an account too", 19, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SharedStore shared(GetParam());
    std::atomic<std::int64_t> now{ms_of("2026-12-15T12:00:00.000Z")};
    CountedCheck check;
    check.takes = 20ms;
    AccountsOptions options;
    options.check_password = check.fn();
    options.checks_at_once = 64;
    Accounts one(*shared.a, [&] { return now.load(); }, options);
    Accounts other(*shared.b, [&] { return now.load(); }, options);
    ASSERT_TRUE(one.add_user("ada", kRight).has_value());

    for (int i = 0; i < c.earlier; ++i)
      ASSERT_EQ(one.sign_in(c.earlier_at_ada ? "ada" : "n" + std::to_string(i), "guess", "203.0.113.5").error().kind,
                SignInError::kWrongPassword);
    check.calls = 0;

    constexpr int kBurst = 40;
    std::atomic<int> wrong{0}, throttled{0};
    std::latch go(kBurst);
    std::vector<std::thread> threads;
    for (int i = 0; i < kBurst; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        auto r =
            (i % 2 ? one : other).sign_in(c.burst_at_ada ? "ada" : "m" + std::to_string(i), "guess", "203.0.113.5");
        if (!r && r.error().kind == SignInError::kWrongPassword) ++wrong;
        if (!r && r.error().kind == SignInError::kThrottled) ++throttled;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(check.calls, c.left);
    EXPECT_EQ(wrong, c.left);
    EXPECT_EQ(throttled, kBurst - c.left);
  }
}

TEST_P(SignIn, StrangersGuessingElsewhereNeverLockTheOwnerOut) {
  SharedStore shared(GetParam());
  std::atomic<std::int64_t> now{ms_of("2026-12-15T12:00:00.000Z")};
  CountedCheck check;
  AccountsOptions options;
  options.check_password = check.fn();
  Accounts accounts(*shared.a, [&] { return now.load(); }, options);
  ASSERT_TRUE(accounts.add_user("ada", kRight).has_value());
  ASSERT_TRUE(accounts.add_user("bob", kRight).has_value());
  auto kind = [&](const std::string& name, const std::string& password, const std::string& from) {
    auto r = accounts.sign_in(name, password, from);
    return r ? std::optional<SignInError>() : std::optional(r.error().kind);
  };
  const auto ok = std::optional<SignInError>();

  // One guess from each of five addresses, then five from one more.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(kind("ada", "guess", "198.51.100." + std::to_string(i)), SignInError::kWrongPassword);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kind("ada", "guess", "203.0.113.9"), SignInError::kWrongPassword);
  // That address is done with ada, even with the right password, but may
  // still try elsewhere; the owner signs in from anywhere else.
  EXPECT_EQ(kind("ada", kRight, "203.0.113.9"), SignInError::kThrottled);
  EXPECT_EQ(kind("bob", "guess", "203.0.113.9"), SignInError::kWrongPassword);
  EXPECT_EQ(kind("ada", kRight, "192.0.2.1"), ok);
  EXPECT_EQ(kind("ada", kRight, "198.51.100.0"), ok);

  // The right password forgives its own address's guesses at that account:
  // five more may follow before the sixth is refused.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(kind("bob", "guess", "192.0.2.1"), SignInError::kWrongPassword);
  EXPECT_EQ(kind("bob", kRight, "192.0.2.1"), ok);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kind("bob", "guess", "192.0.2.1"), SignInError::kWrongPassword);
  EXPECT_EQ(kind("bob", "guess", "192.0.2.1"), SignInError::kThrottled);

  // An unknown name costs a check like a wrong password; a refused attempt none.
  check.calls = 0;
  EXPECT_EQ(kind("nobody", kRight, "192.0.2.7"), SignInError::kWrongPassword);
  EXPECT_EQ(check.calls, 1);
  EXPECT_EQ(kind("ada", kRight, "203.0.113.9"), SignInError::kThrottled);
  EXPECT_EQ(check.calls, 1);

  now += 15 * 60 * 1000 + 1;
  EXPECT_EQ(kind("ada", kRight, "203.0.113.9"), ok);
}

TEST_P(SignIn, PasswordChecksRunAFewAtATimeAndTheRestWait) {
  SharedStore shared(GetParam());
  std::atomic<int> running{0}, most{0}, calls{0};
  AccountsOptions options;
  options.checks_at_once = 2;
  options.check_password = [&](const std::string&, std::string_view password) {
    const int now_running = ++running;
    for (int seen = most; now_running > seen && !most.compare_exchange_weak(seen, now_running);) {
    }
    ++calls;
    std::this_thread::sleep_for(10ms);
    --running;
    return password == kRight;
  };
  Accounts one(*shared.a, system_now_ms(), options);
  Accounts other(*shared.b, system_now_ms(), options);
  ASSERT_TRUE(one.add_user("ada", kRight).has_value());

  constexpr int kClients = 40;
  std::atomic<int> signed_in{0};
  std::latch go(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      if ((i % 2 ? one : other).sign_in("ada", kRight, "198.51.100." + std::to_string(i))) ++signed_in;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(signed_in, kClients);
  EXPECT_EQ(calls, kClients);
  // Two processes: two checks each at most.
  EXPECT_LE(most, 4);
}

TEST_P(SignIn, ABusyServiceSaysSoAndCountsNoAttempt) {
  SharedStore shared(GetParam());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  AccountsOptions options;
  options.checks_at_once = 1;
  options.busy_wait = 100ms;
  options.failures_per_account = 3;
  options.check_password = [&](const std::string&, std::string_view password) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return password == kRight;
  };
  Accounts accounts(*shared.a, system_now_ms(), options);
  ASSERT_TRUE(accounts.add_user("ada", kRight).has_value());

  auto held = std::async(std::launch::async, [&] { return accounts.sign_in("ada", "guess", "203.0.113.5"); });
  entered.get_future().wait();
  auto busy = accounts.sign_in("ada", "guess", "203.0.113.5");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, SignInError::kBusy);
  release.set_value();
  EXPECT_EQ(held.get().error().kind, SignInError::kWrongPassword);
  // One of three used: the busy one was given back.
  EXPECT_EQ(accounts.sign_in("ada", "guess", "203.0.113.5").error().kind, SignInError::kWrongPassword);
  EXPECT_EQ(accounts.sign_in("ada", "guess", "203.0.113.5").error().kind, SignInError::kWrongPassword);
  EXPECT_EQ(accounts.sign_in("ada", "guess", "203.0.113.5").error().kind, SignInError::kThrottled);
}

INSTANTIATE_TEST_SUITE_P(Engines, SignIn, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

class DeviceLinks : public ::testing::TestWithParam<Engine> {};

TEST_P(DeviceLinks, ALinkIsApprovedOnceEvenByConcurrentApprovals) {
  SharedStore shared(GetParam());
  std::atomic<std::int64_t> now{ms_of("2026-12-15T12:00:00.000Z")};
  Accounts one(*shared.a, [&] { return now.load(); });
  Accounts other(*shared.b, [&] { return now.load(); });
  const std::int64_t ada = one.add_user("ada", kRight).value();
  const std::int64_t bob = one.add_user("bob", kRight).value();

  const DeviceLink link{"41234", "77"};
  ASSERT_TRUE(one.approve_device(ada, "first", link).has_value());
  struct Case {
    Accounts* by;
    std::int64_t user;
    DeviceLink link;
    bool fresh;
  };
  const Case cases[] = {
      {&one, ada, link, false},
      {&other, bob, link, false},  // another process, another user: still the same link
      {&one, ada, {"41234", "78"}, true},
      {&one, ada, {"41235", "77"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.port + " " + c.link.state);
    auto r = c.by->approve_device(c.user, "again", c.link);
    EXPECT_EQ(r.has_value(), c.fresh);
    if (!r) {
      EXPECT_EQ(r.error().kind, ApproveError::kLinkUsed);
    }
  }
  EXPECT_EQ(shared.a->devices(std::nullopt).value().size(), 3u);

  constexpr int kApprovals = 16;
  std::atomic<int> granted{0}, used{0};
  std::latch go(kApprovals);
  std::vector<std::thread> threads;
  for (int i = 0; i < kApprovals; ++i)
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto r = (i % 2 ? one : other).approve_device(ada, "race", DeviceLink{"50000", "1"});
      if (r) ++granted;
      else if (r.error().kind == ApproveError::kLinkUsed) ++used;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(used, kApprovals - 1);
  EXPECT_EQ(shared.a->devices(std::nullopt).value().size(), 4u);

  // Used links are forgotten after a day, so they do not pile up.
  now += kDayMs + 1;
  EXPECT_TRUE(other.approve_device(ada, "a day on", link).has_value());
  EXPECT_EQ(shared.count("used_links"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, DeviceLinks, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engine_name);

}  // namespace
}  // namespace brindlewick::service::testing
