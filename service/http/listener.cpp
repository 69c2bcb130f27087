// The service's connection handling: one event loop reads requests whole
// under a deadline, a fixed pool of workers answers them. It is separate
// from the routes so that it can be tested and fuzzed without a store.
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace brindlewick::service {
namespace {

using Clock = std::chrono::steady_clock;
using brindlewick::UniqueFd;

// Keys 0 and 1 mark the two descriptors that are not connections in epoll's data field; next_key
// therefore starts at 2.
constexpr std::uint64_t kListenKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::size_t kReadChunk = 64 * 1024;
// After a refusal, what the client still sends is read and dropped (never
// kept) for a moment, so that closing does not reset the connection before
// a client that sends its whole body first has read the answer.
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::milliseconds(2000);
constexpr auto kSweepEvery = std::chrono::milliseconds(100);

// A request moves its connection through kIdle, kHead, kBody, kBusy and kWrite, then back to
// kIdle, or to kDrain when the connection is to close. A refusal goes to kWrite directly. The
// phase decides what an epoll event means, and whether sweep() and evict_one() may close the
// connection.
enum class Phase { kIdle, kHead, kBody, kBusy, kWrite, kDrain };

// A streamed answer between its pieces: each is made on a worker, written
// by the loop, and only then is the next one asked for.
struct Stream {
  BodyStream next;
  bool keep_alive = true;
};
constexpr std::size_t kPieceBytes = 64 * 1024;

struct Connection {
  std::uint64_t key = 0;
  UniqueFd fd;
  std::string remote;
  Phase phase = Phase::kIdle;
  std::string in;
  RequestHead head;
  std::string out;
  std::size_t out_sent = 0;
  bool close_after = false;
  bool head_only = false;
  std::shared_ptr<Stream> stream;  // set while a streamed answer has more to send
  std::size_t drained = 0;
  // Moves into the Job once the request is complete, so that the same bytes are given back to
  // body_bytes once.
  std::size_t reserved = 0;  // of the body budget, for the request being read
  std::uint32_t events = 0;  // what epoll watches for; 0: not registered
  // What it limits depends on the phase: waiting for a request, receiving one, sending an answer
  // or draining. It is not looked at in kBusy, so a slow handler is not cut off.
  Clock::time_point deadline;
};

struct Job {
  std::uint64_t key;
  HttpRequest request;
  bool keep_alive;
  bool head_only;
  std::size_t reserved;
  std::shared_ptr<Stream> stream;  // set: make this answer's next piece instead
};

struct Done {
  std::uint64_t key;
  std::string bytes;
  bool keep_alive;
  std::size_t reserved;
  std::shared_ptr<Stream> more;  // the answer goes on after these bytes
};

// Appends the stream's next chunks, up to about kPieceBytes, in chunked
// encoding; the last chunk too once it has ended. false: it failed, and
// the answer must be cut off here.
bool next_chunks(Stream& stream, std::string& out, bool& ended) {
  ended = false;
  std::string piece;
  while (piece.size() < kPieceBytes) {
    auto more = stream.next(piece);
    if (!more) {
      std::fprintf(stderr, "brindlewick-service: a streamed answer failed: %s\n", more.error().c_str());
      return false;
    }
    if (!*more) {
      ended = true;
      break;
    }
  }
  if (!piece.empty()) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  if (ended) out += "0\r\n\r\n";
  return true;
}

// Yields an empty string for a family other than IPv4 and IPv6.
std::string address_text(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    // A dual-stack socket reports IPv4 clients as mapped IPv6 addresses, whose last four bytes are
    // the IPv4 one. Printing just those gives a client the same text whichever socket took it.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) ::inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    else ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  }
  return text;
}

}  // namespace

struct Listener::Impl {
  ListenerHooks hooks;
  ListenerOptions options;
  UniqueFd listen_fd;
  UniqueFd epoll_fd;
  UniqueFd wake_fd;
  // Atomic because stop() sets it while the loop reads it.
  std::atomic<bool> stopping{false};
  bool accepting = true;
  Clock::time_point accept_again{};

  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::uint64_t next_key = 2;
  // Bytes of request bodies held at once, from the head that declares them
  // until their answer is written: many clients sending large bodies at
  // once wait their turn instead of taking all memory.
  std::size_t body_bytes = 0;

  std::mutex jobs_mutex;
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;
  // Guarded by jobs_mutex like the queue, since workers wait on both in one condition.
  bool workers_quit = false;
  std::vector<std::thread> workers;

  std::mutex done_mutex;
  std::vector<Done> done;

  Impl(ListenerHooks h, ListenerOptions o)
      : hooks(std::move(h)),
        options(o),
        epoll_fd(::epoll_create1(EPOLL_CLOEXEC)),
        wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  // Keeps c.events in step with epoll: from 0 the descriptor is added, to 0 it is removed,
  // otherwise changed. Setting the same events again costs no system call.
  void watch(Connection& c, std::uint32_t events) {
    if (events == c.events) return;
    epoll_event ev{};
    ev.events = events;
    // The key and not a pointer: an event for a connection closed earlier in the same round then
    // finds nothing in the map instead of freed memory.
    ev.data.u64 = c.key;
    const int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    ::epoll_ctl(epoll_fd.get(), op, c.fd.get(), &ev);
    c.events = events;
  }

  // `c` is destroyed here, so a caller must not touch it afterwards; hence the bool results of the
  // methods below.
  void close(Connection& c) {
    // Zero when a Job has taken the reservation over, or when no body was accepted.
    body_bytes -= c.reserved;
    watch(c, 0);
    connections.erase(c.key);  // closes the descriptor
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  // ------------------------------------------------------------- workers

  void work() {
    for (;;) {
      std::unique_lock lock(jobs_mutex);
      jobs_ready.wait(lock, [&] { return workers_quit || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();

      if (job.stream) {
        Done d{job.key, {}, job.stream->keep_alive, 0, nullptr};
        bool ended = false;
        if (!next_chunks(*job.stream, d.bytes, ended)) d.keep_alive = false;
        else if (!ended) d.more = std::move(job.stream);
        post(std::move(d));
        continue;
      }

      HttpResponse res;
      try {
        hooks.handle(job.request, res);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "brindlewick-service: %s %s failed: %s\n", job.request.method.c_str(),
                     job.request.path.c_str(), e.what());
        res = HttpResponse{};
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
      }
      Done d{job.key, serialize_response(res, job.keep_alive, job.head_only), job.keep_alive, job.reserved, nullptr};
      if (res.stream && !job.head_only) {
        auto stream = std::make_shared<Stream>(Stream{std::move(res.stream), job.keep_alive});
        bool ended = false;
        if (!next_chunks(*stream, d.bytes, ended)) d.keep_alive = false;
        else if (!ended) d.more = std::move(stream);
      }
      post(std::move(d));
    }
  }

  void post(Done d) {
    {
      std::lock_guard done_lock(done_mutex);
      done.push_back(std::move(d));
    }
    wake();
  }

  // A streamed answer's bytes so far are written: a worker makes the next.
  void ask_next_piece(Connection& c) {
    c.phase = Phase::kBusy;
    watch(c, 0);
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(Job{c.key, {}, false, false, 0, std::exchange(c.stream, nullptr)});
    jobs_ready.notify_one();
  }

  // ------------------------------------------------------------- writing

  // These return false when the connection was closed (and `c` is gone).
  bool start_write(Connection& c, std::string bytes, bool close_after) {
    c.out = std::move(bytes);
    c.out_sent = 0;
    c.close_after = close_after;
    c.phase = Phase::kWrite;
    c.deadline = Clock::now() + options.write_deadline;
    // Tries to send at once; most of the time a socket with room needs no trip through epoll.
    return write_some(c);
  }

  // Answers without a worker and then closes: the rest of the request may still be on its way, and
  // its bytes could not be told from a next request. The hook gets "-" for a method or path that
  // was not parsed.
  bool refuse(Connection& c, int status, const std::string& text) {
    if (hooks.refused)
      hooks.refused(c.head.method.empty() ? "-" : c.head.method, c.head.path.empty() ? "-" : c.head.path, status,
                    c.remote);
    HttpResponse res;
    res.status = status;
    if (status == 503) res.set_header("Retry-After", "1");
    res.set_content(text + "\n", "text/plain; charset=utf-8");
    c.in.clear();
    return start_write(c, serialize_response(res, false, false), true);
  }

  bool write_some(Connection& c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLOUT);
        return true;
      }
      close(c);
      return false;
    }
    std::string().swap(c.out);
    if (c.stream) {
      ask_next_piece(c);
      return true;
    }
    if (c.close_after) {
      ::shutdown(c.fd.get(), SHUT_WR);
      c.phase = Phase::kDrain;
      c.drained = 0;
      c.deadline = Clock::now() + kDrainTime;
      watch(c, EPOLLIN);
      return true;
    }
    c.phase = Phase::kIdle;
    c.head = RequestHead{};
    c.deadline = Clock::now() + options.idle_timeout;
    watch(c, EPOLLIN);
    // A client may have sent its next request already.
    if (!c.in.empty()) return advance(c);
    return true;
  }

  // ------------------------------------------------------------- reading

  // Reads what the socket holds, up to what the current request can use.
  // Returns false when the connection was closed.
  bool read_some(Connection& c) {
    char buffer[kReadChunk];
    for (;;) {
      std::size_t want = kReadChunk;
      if (c.phase == Phase::kBody) {
        // Read no further than this request's body and a little of the next.
        const std::size_t need = c.head.content_length > c.in.size() ? c.head.content_length - c.in.size() : 0;
        // With 10,000 bytes declared and 4,000 held, need is 6,000 and at most 10,096 bytes are
        // read.
        want = std::min<std::size_t>(kReadChunk, need + 4096);
      } else if (c.in.size() > options.head.max_bytes + 8) {
        return true;  // enough to refuse it
      }
      const ssize_t n = ::recv(c.fd.get(), buffer, want, 0);
      if (n > 0) {
        if (c.phase == Phase::kDrain) {
          c.drained += static_cast<std::size_t>(n);
          // The limit is checked after each read, so a client that keeps sending is cut off before
          // kDrainTime is over.
          if (c.drained > kDrainBytes) {
            close(c);
            return false;
          }
          continue;
        }
        if (c.phase == Phase::kIdle) {
          c.phase = Phase::kHead;
          // Set when the first bytes arrive and not moved by later ones, so sending a byte at a
          // time does not buy more time.
          c.deadline = Clock::now() + options.request_deadline;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        // A short read means the socket is probably empty, which saves a further call. Should more
        // arrive, epoll reports it again, being level-triggered here.
        if (static_cast<std::size_t>(n) < want) return true;
        if (c.phase == Phase::kBody && c.in.size() >= c.head.content_length) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close(c);  // the client went away, or an error
      return false;
    }
  }

  // Moves a connection on with what it has read. Returns false when closed.
  bool advance(Connection& c) {
    // Reached with bytes in `in` when write_some() finds the next request already read; its
    // deadline starts now.
    if (c.phase == Phase::kIdle) {
      if (c.in.empty()) return true;
      c.phase = Phase::kHead;
      c.deadline = Clock::now() + options.request_deadline;
    }
    if (c.phase == Phase::kHead) {
      HeadParse p = parse_request_head(c.in, options.head);
      if (p.kind == HeadParse::kIncomplete) return true;
      if (p.kind == HeadParse::kRefused) {
        // Kept so that refuse() can report the method and path, as far as they were parsed.
        c.head = std::move(p.head);
        return refuse(c, p.status, p.text);
      }
      c.head = std::move(p.head);
      // What is left in `in` is the start of the body, and possibly of the next request.
      c.in.erase(0, p.consumed);
      const BodyCap cap = hooks.body_cap(c.head);
      // Decided from the head alone, before the rest of the body is read or counted in the budget.
      if (c.head.content_length > cap.max_bytes) return refuse(c, 413, cap.text);
      const auto length = static_cast<std::size_t>(c.head.content_length);
      // With a budget of 100 MB and 90 MB reserved, a request declaring 20 MB is turned away,
      // however little of it has arrived.
      if (body_bytes + length > options.body_budget) return refuse(c, 503, "the service is busy; try again shortly");
      body_bytes += length;
      c.reserved = length;
      c.phase = Phase::kBody;
      // Skipped when the whole body is here already, as the client is then not waiting for leave
      // to send it.
      if (c.head.expects_continue && c.head.content_length > c.in.size()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        // A partly sent interim answer would garble the final one, so anything but a full send
        // ends the connection.
        if (::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(kContinue.size())) {
          close(c);
          return false;
        }
      }
    }
    // A request without a body passes straight through, its length being 0.
    if (c.phase != Phase::kBody || c.in.size() < c.head.content_length) return true;

    Job job;
    job.key = c.key;
    // From here on close() has nothing to give back; finish_done() does it, or the full-queue path
    // below.
    job.reserved = std::exchange(c.reserved, 0);
    job.keep_alive = c.head.keep_alive && !stopping;
    job.head_only = c.head.method == "HEAD";
    HttpRequest& r = job.request;
    r.method = std::move(c.head.method);
    r.path = std::move(c.head.path);
    r.query = std::move(c.head.query);
    r.headers = std::move(c.head.headers);
    r.remote_addr = c.remote;
    const std::size_t length = static_cast<std::size_t>(c.head.content_length);
    // The usual case moves the buffer instead of copying it. Otherwise the bytes past the body
    // stay in `in` until this answer is written.
    if (length == c.in.size()) {
      r.body = std::move(c.in);
      c.in.clear();
    } else {
      r.body = c.in.substr(0, length);
      c.in.erase(0, length);
    }
    parse_params(r.query, r.params);
    // Form fields join the query's parameters in the same params.
    if (r.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      parse_params(r.body, r.params);

    c.head = RequestHead{};
    c.phase = Phase::kBusy;
    // Nothing is watched while a worker has the request. Epoll would otherwise report unread input
    // or a hang-up again and again, and further requests can wait in the socket.
    watch(c, 0);
    {
      std::lock_guard lock(jobs_mutex);
      if (jobs.size() < options.max_queued) {
        jobs.push_back(std::move(job));
        jobs_ready.notify_one();
        return true;
      }
    }
    // The queue was full, so `job` was not moved from: its reservation is returned, and its method
    // and path go back for refuse() to report.
    body_bytes -= job.reserved;
    c.head.method = job.request.method;
    c.head.path = job.request.path;
    return refuse(c, 503, "the service is busy; try again shortly");
  }

  // ------------------------------------------------------------- the loop

  void accept_all() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t size = sizeof addr;
      const int fd =
          ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room, or rest the listener a moment
          // rather than spin on it.
          if (!evict_one()) pause_accepting();
          continue;
        }
        return;  // EAGAIN, or nothing more to take now
      }
      // At the limit a waiting connection makes way for the new one; if all are being answered,
      // the new one is closed without an answer.
      if (connections.size() >= options.max_connections && !evict_one()) {
        ::close(fd);
        continue;
      }
      // Sends small answers at once instead of holding them back to be joined with later data.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>();
      c->key = next_key++;
      c->fd.reset(fd);
      c->remote = address_text(addr);
      c->deadline = Clock::now() + options.idle_timeout;
      Connection& ref = *c;
      connections.emplace(c->key, std::move(c));
      watch(ref, EPOLLIN);
    }
  }

  // Takes the listener out of the epoll set, as a waiting client would keep it readable; run()
  // puts it back after accept_again.
  void pause_accepting() {
    if (!accepting) return;
    accepting = false;
    accept_again = Clock::now() + std::chrono::milliseconds(100);
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
  }

  void resume_accepting() {
    if (accepting || !listen_fd) return;
    accepting = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), &ev);
  }

  // Closes the connection that has waited longest without a request under
  // way, else the slowest one still sending its request; never one a worker
  // is answering. Makes room for a client that is ready.
  bool evict_one() {
    Connection* pick = nullptr;
    auto rank = [](const Connection& c) { return c.phase == Phase::kIdle || c.phase == Phase::kDrain ? 0 : 1; };
    for (auto& [key, c] : connections) {
      if (c->phase == Phase::kBusy || c->phase == Phase::kWrite) continue;
      // Rank goes before deadline: an idle connection with 30 s left is picked ahead of one with 1
      // s left to finish its head.
      if (!pick || rank(*c) < rank(*pick) || (rank(*c) == rank(*pick) && c->deadline < pick->deadline)) pick = c.get();
    }
    if (!pick) return false;
    close(*pick);
    return true;
  }

  void finish_done() {
    std::uint64_t count = 0;
    (void)!::read(wake_fd.get(), &count, sizeof count);
    std::vector<Done> ready;
    {
      std::lock_guard lock(done_mutex);
      ready.swap(done);
    }
    for (Done& d : ready) {
      body_bytes -= d.reserved;
      auto it = connections.find(d.key);
      if (it == connections.end()) continue;
      // Stopping, a stream still ends whole; then the connection closes.
      it->second->stream = std::move(d.more);
      start_write(*it->second, std::move(d.bytes), !d.keep_alive || stopping);
    }
  }

  void sweep(Clock::time_point now) {
    // Collected first, because closing erases from the map that is being walked. Handling one
    // connection closes no other, so the remaining pointers stay valid.
    std::vector<Connection*> late;
    for (auto& [key, c] : connections)
      if (c->phase != Phase::kBusy && c->deadline <= now) late.push_back(c.get());
    for (Connection* c : late) {
      if (c->phase == Phase::kHead || c->phase == Phase::kBody) {
        // Best effort: the answer goes out if the socket takes it at once.
        if (refuse(*c, 408, "the request took too long to arrive") && c->phase == Phase::kWrite) close(*c);
      } else {
        close(*c);
      }
    }
  }

  bool busy() const {
    for (const auto& [key, c] : connections)
      if (c->phase == Phase::kBusy || c->phase == Phase::kWrite) return true;
    return false;
  }

  // Runs on the caller's thread until stop() is called, then lets requests under way finish within
  // a limit before it joins the workers.
  Status run() {
    if (!listen_fd) return fail("the server was not bound");
    if (!epoll_fd || !wake_fd) return fail("cannot start the server: " + os_error_text(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), &ev);
    ev.data.u64 = kListenKey;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), &ev);

    // At least one worker, even when the options say 0; without one, queued requests would not be
    // answered.
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i)
      workers.emplace_back([this] { work(); });

    bool stop_seen = false;
    Clock::time_point give_up{};
    Clock::time_point last_sweep = Clock::now();
    std::vector<epoll_event> events(256);
    for (;;) {
      // Wakes at least every 50 ms, so deadlines and stopping are noticed without traffic. An
      // interrupted wait returns -1, which skips the event loop below but not the timed work.
      const int n = ::epoll_wait(epoll_fd.get(), events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kListenKey) {
          if (!stopping) accept_all();
          continue;
        }
        if (key == kWakeKey) {
          finish_done();
          continue;
        }
        auto it = connections.find(key);
        // An earlier event of this round may have closed it, for instance when accept_all()
        // evicted it.
        if (it == connections.end()) continue;
        Connection& c = *it->second;
        const std::uint32_t got = events[i].events;
        if (c.phase == Phase::kWrite) {
          if (got & (EPOLLOUT | EPOLLERR | EPOLLHUP)) write_some(c);
          continue;
        }
        // Errors and hang-ups go through read_some() too, where recv reports them and the
        // connection is closed.
        if (got & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
          if (!read_some(c)) continue;
          if (c.phase != Phase::kDrain) advance(c);
        }
      }
      const auto now = Clock::now();
      if (!accepting && now >= accept_again && !stopping) resume_accepting();
      if (now - last_sweep >= kSweepEvery) {
        last_sweep = now;
        sweep(now);
      }
      if (stopping) {
        if (!stop_seen) {
          stop_seen = true;
          // Done once: accepting ends, connections without a request being answered are closed,
          // and the rest get the write deadline plus 5 s.
          give_up = now + options.write_deadline + std::chrono::seconds(5);
          ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd.get(), nullptr);
          listen_fd.reset();
          std::vector<Connection*> waiting;
          for (auto& [key, c] : connections)
            if (c->phase != Phase::kBusy && c->phase != Phase::kWrite) waiting.push_back(c.get());
          for (Connection* c : waiting) close(*c);
        }
        if (!busy() || now >= give_up) break;
      }
    }
    {
      std::lock_guard lock(jobs_mutex);
      // Set under the lock, so that a worker between testing the condition and falling asleep
      // cannot miss the notification.
      workers_quit = true;
      // Jobs not yet begun after the time limit are dropped, and their connections close
      // unanswered below.
      jobs.clear();
    }
    jobs_ready.notify_all();
    // Waits for handlers still running, even past give_up.
    for (auto& t : workers) t.join();
    workers.clear();
    connections.clear();
    return {};
  }
};

Listener::Listener(ListenerHooks hooks, ListenerOptions options)
    : impl_(std::make_unique<Impl>(std::move(hooks), options)) {}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
Listener::~Listener() = default;

// Returns the port really bound, which differs from `port` when that is 0 and the system picks
// one. Must succeed before serve().
Result<int> Listener::bind(const std::string& host, int port) {
  // Room for many waiting clients: the soft descriptor limit is often 1024.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read again, since raising it may have failed. A limit of 1,024 allows at most 960 connections,
  // leaving 64 descriptors for everything else.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 128)
    impl_->options.max_connections = std::min<std::size_t>(impl_->options.max_connections, limit.rlim_cur - 64);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // A host with colons is an IPv6 address and gets brackets, to set it apart from the port.
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + service;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return fail("cannot listen on " + where + ": " + ::gai_strerror(rc));
  // Holds the reason of the last address that failed; the first one that binds and listens is
  // used.
  std::string why = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      why = os_error_text(errno);
      continue;
    }
    // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; it
    // never lets two listeners share the address (SO_REUSEPORT would).
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      why = errno == EADDRINUSE ? "the address is in use (is another service running there?)" : os_error_text(errno);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    const int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    ::freeaddrinfo(found);
    impl_->listen_fd = std::move(fd);
    return bound_port;
  }
  ::freeaddrinfo(found);
  return fail("cannot listen on " + where + ": " + why);
}

Status Listener::serve() { return impl_->run(); }

void Listener::stop() {
  // Set before the wake-up, so that the loop sees it in the round that wake-up starts.
  impl_->stopping = true;
  if (impl_->wake_fd) impl_->wake();
}

}  // namespace brindlewick::service
