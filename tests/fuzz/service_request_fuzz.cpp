// What the account service reads from the network: a request's head, the
// function API's bodies (signed in, so that the functions run), upload
// batches and sign-in forms. The first byte picks which.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/accounts.h"
#include "core/functions.h"
#include "core/ingest.h"
#include "core/secrets.h"
#include "core/sql_store.h"
#include "http/message.h"

namespace {

using namespace brindlewick::service;
using brindlewick::PriceTable;

struct Service {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::string token;

  Service() {
    init_secrets();
    dir = std::filesystem::temp_directory_path() / ("fuzz-service-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store = std::move(open_sqlite_store(dir / "service.db").value());
    accounts = std::make_unique<Accounts>(*store, [] { return std::int64_t{1'800'000'000'000}; });
    const auto user = accounts->add_user("ada", "correct horse").value();
    token = accounts->approve_device(user, "fuzz", DeviceLink{"4000", "1"}).value().value().token;
  }
  ~Service() {
    accounts.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Service& service() {
  static Service s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      const HeadParse p = parse_request_head(bytes);
      if (p.kind == HeadParse::kComplete) {
        if (p.consumed > bytes.size() || p.head.path.empty() || p.head.path.find('\0') != std::string::npos)
          std::abort();
        std::vector<std::pair<std::string, std::string>> params;
        parse_params(p.head.query, params);
      } else if (p.kind == HeadParse::kRefused && (p.status < 400 || p.status > 599)) {
        std::abort();
      }
      break;
    }
    case 1: {
      Service& s = service();
      const auto kind = bytes.size() % 2 ? FunctionKind::kQuery : FunctionKind::kMutation;
      const FunctionAnswer a = call_function(*s.accounts, PriceTable::builtin(), kind, bytes, Caller{s.token, {}});
      if (a.status >= 500 && a.status != 560) std::abort();  // the store is fine: no 503
      break;
    }
    case 2:
      (void)parse_batch(bytes, PriceTable::builtin());
      break;
    default: {
      std::vector<std::pair<std::string, std::string>> params;
      parse_params(bytes, params);
      break;
    }
  }
  return 0;
}
