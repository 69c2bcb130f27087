/*
 * Runs an HTTP server on its own thread for as long as the object lives, so a test can send
 * uploads to url() and then look at what arrived. The handler stores requests under `mu_`, and
 * requests() takes the same lock and returns a copy. Set `answer` and `delay` before the first
 * request, since the handler reads them under a lock that callers cannot take.
 */
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

// An upload endpoint on 127.0.0.1 that records what it is sent and answers
// with the status `answer` picks.
class FakeEndpoint {
 public:
  struct Request {
    std::string authorization;
    std::string content_type;
    nlohmann::json body;
  };

  FakeEndpoint() {
    server_.Post("/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      Request r{req.get_header_value("authorization"), req.get_header_value("content-type"),
                nlohmann::json::parse(req.body, nullptr, false)};
      int status;
      std::chrono::milliseconds wait;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
        status = answer ? answer(requests_.size()) : 200;
        wait = delay;
      }
      // Slept outside the lock, so requests() does not block during the delay.
      if (wait.count() > 0) std::this_thread::sleep_for(wait);
      res.status = status;
      res.set_content(R"({"ok":true})", "application/json");
    });
    // Bound here rather than on the thread, so `port_` is set before url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeEndpoint() {
    // stop() makes the listen call return, without which join() would not.
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ingest"; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The status for the n-th request (1-based); 200 when unset.
  std::function<int(std::size_t)> answer;
  std::chrono::milliseconds delay{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace varnel::testing
