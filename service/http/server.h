#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "prices/prices.h"

namespace brindlewick::service {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8787;  // 0: any free port
  std::string public_url;                 // base of the links handed out
  std::vector<std::string> allow_origins; // besides the app's own page
  // Reverse proxies whose X-Forwarded-For names the client, so that failed
  // sign-ins are counted per client rather than per proxy.
  std::vector<std::string> trusted_proxies;
  std::chrono::seconds io_timeout{10};
  bool log_requests = true;
};

// The service's HTTP face: it decodes requests, calls the core and encodes
// the answers. `serve` blocks until `stop` (from any thread, or SIGTERM and
// SIGINT when `handle_signals`) and then returns once in-flight requests end.
class Server {
 public:
  Server(Accounts& accounts, const PriceTable& prices, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds; the port actually bound (useful with port 0), or why not.
  Result<int> bind();
  // The address links name: --public-url, or after bind() the one bound.
  const std::string& public_url() const;
  // Serves until stopped. Call after bind().
  Status serve(bool handle_signals);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlewick::service
