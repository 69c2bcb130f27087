#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/message.h"

namespace brindlewick::service {

using brindlewick::Result;
using brindlewick::Status;

struct ListenerOptions {
  // From a request's first byte to its last: a client that trickles its
  // headers or body is cut off here, however often it sends a byte.
  std::chrono::milliseconds request_deadline{10'000};
  // A kept-alive connection with no request under way is closed after this.
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds write_deadline{10'000};
  std::size_t workers = 16;
  std::size_t max_connections = 4096;
  // Requests read whole and waiting for a worker; past this, 503.
  std::size_t max_queued = 1024;
  // Request bodies held at once, read or being read; past this, 503.
  std::size_t body_budget = 128 * 1024 * 1024;
  HeadLimits head;
};

struct BodyCap {
  std::size_t max_bytes;
  std::string text;  // the answer when a request declares more
};

struct ListenerHooks {
  // Runs on a worker with a request read whole.
  std::function<void(HttpRequest&, HttpResponse&)> handle;
  // The most a request may send, decided from its head before any of the
  // body is read.
  std::function<BodyCap(const RequestHead&)> body_cap;
  // A request refused before it reached `handle` (method and path "-" when
  // its head could not be read).
  std::function<void(const std::string& method, const std::string& path, int status, const std::string& remote)>
      refused;
};

// An HTTP/1.1 server in two parts: one thread that accepts connections and
// reads each request whole, without blocking on any client, and a pool of
// workers that only ever see complete requests. Slow or idle clients thus
// hold a file descriptor each, never a worker.
class Listener {
 public:
  Listener(ListenerHooks hooks, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds exclusively: an address another process listens on is an error.
  // The port bound (port 0 picks a free one), or why not.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); then finishes the requests under way and returns.
  Status serve();
  // From any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlewick::service
