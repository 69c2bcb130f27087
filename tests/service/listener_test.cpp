// The service's connection handling under clients that lie about, trickle or
// withhold their requests: the real server on loopback, spoken to by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "http/listener.h"
#include "http/message.h"

namespace brindlewick::service::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The status column is compared only for refused heads, so the 0 in the complete and incomplete
// rows is filler. The two X rows of 20,000 bytes show that the size limit applies with or without
// a closing blank line: an unfinished head that is already too long is refused with 431 instead of
// being reported as incomplete.
TEST(RequestHead, ParsesOrRefusesAsAServerMust) {
  struct Case {
    std::string text;
    HeadParse::Kind kind;
    int status;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", HeadParse::kComplete, 0},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n", HeadParse::kIncomplete, 0},
      {"\r\nGET / HTTP/1.0\n\n", HeadParse::kComplete, 0},
      {"POST /ingest HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadParse::kRefused, 411},
      {"POST /ingest HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadParse::kRefused, 411},
      {"POST /ingest HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadParse::kRefused, 400},
      {"POST /ingest HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadParse::kRefused, 400},
      {"POST /ingest HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", HeadParse::kRefused, 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", HeadParse::kRefused, 400},
      {"GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", HeadParse::kRefused, 400},
      {std::string("GET / HTTP/1.1\r\nX-A: a") + '\0' + "z\r\n\r\n", HeadParse::kRefused, 400},
      {"GET /%00 HTTP/1.1\r\n\r\n", HeadParse::kRefused, 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", HeadParse::kRefused, 400},
      {"GET http://evil/ HTTP/1.1\r\n\r\n", HeadParse::kRefused, 400},
      {"GET / HTTP/2.0\r\n\r\n", HeadParse::kRefused, 505},
      {"GET  / HTTP/1.1\r\n\r\n", HeadParse::kRefused, 400},
      {"POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", HeadParse::kRefused, 417},
      {"GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a') + "\r\n\r\n", HeadParse::kRefused, 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(20'000, 'a'), HeadParse::kRefused, 431},
  };
  for (const auto& k : cases) {
    const HeadParse p = parse_request_head(k.text);
    // Messages print at most 80 characters of the input, which keeps the 20,000-byte headers out
    // of the failure output.
    EXPECT_EQ(p.kind, k.kind) << k.text.substr(0, 80);
    if (k.kind == HeadParse::kRefused) {
      EXPECT_EQ(p.status, k.status) << k.text.substr(0, 80);
    }
  }
  // Here the bytes after the blank line are a three-byte body, abc, followed by the start of
  // another request, and the head must still parse as complete. The lower-case content-length
  // checks that header names match in any case. Connection: keep-alive matters because HTTP/1.0
  // connections close by default.
  const HeadParse p = parse_request_head(
      "POST /a%20b?x=1+2&y=%41 HTTP/1.0\r\nConnection: keep-alive\r\n"
      "content-length: 3\r\nExpect: 100-continue\r\n\r\nabcGET");
  ASSERT_EQ(p.kind, HeadParse::kComplete);
  EXPECT_EQ(p.head.path, "/a b");
  EXPECT_EQ(p.head.content_length, 3u);
  EXPECT_TRUE(p.head.keep_alive);
  EXPECT_TRUE(p.head.expects_continue);
  std::vector<std::pair<std::string, std::string>> params;
  // The path above has %20 turned into a space by the head parser. For the query, the decoded
  // pairs are checked after parse_params: 1+2 becomes "1 2" and %41 becomes "A".
  parse_params(p.head.query, params);
  EXPECT_EQ(params, (decltype(params){{"x", "1 2"}, {"y", "A"}}));
}

// A raw client: what it sends is up to the test.
class Raw {
 public:
  // A failed connect is recorded and not thrown, so a test that depends on the connection has to
  // ask connected() itself.
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address go into sockaddr_in in network byte order, hence htons and htonl.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { ::close(fd_); }
  // The object owns its descriptor and closes it once; a copy would close the same number again,
  // perhaps after it had been reused for another socket. Deleting the copies also leaves the class
  // without a move, which is why the tests that need many clients hold them through unique_ptr.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  // Tests write to connections that the server may already have closed. MSG_NOSIGNAL turns that
  // into a false return, where a plain send could raise SIGPIPE and end the whole test process. A
  // short write also counts as false.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the server closes or `wait` passes.
  std::string read_all(std::chrono::milliseconds wait = 5000ms) {
    std::string out;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      // Waiting in slices of 50 ms brings the loop back to its deadline check even when nothing
      // arrives. A timeout or a failed poll goes round again, and only recv ends the loop early.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Either way the
      // bytes gathered so far are returned.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // The first answer's status, once its head has arrived.
  int status(std::chrono::milliseconds wait = 5000ms) {
    std::string got;
    const auto until = Clock::now() + wait;
    // Reading stops once a blank line has been seen. Body bytes that came in the same recv are
    // dropped with the local string, so a later read on this object starts after them.
    while (Clock::now() < until && got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // "HTTP/1.1 " is nine characters long, so the code sits at offsets 9 to 11, and the length
    // test guarantees that those exist. The result is 0 when no answer came or it did not start
    // that way, which matches no expected status.
    return got.size() > 12 && got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(Listener, BodiesAreHeldToTheCapBeforeTheyAreRead) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  h.add_user("ada");
  // The ingest heads carry a real upload token, so that a missing credential cannot be the reason
  // for their refusal.
  const std::string upload = h.upload_token("ada");
  struct Case {
    std::string head;
    int status;
  };
  // The declared lengths are 12 MiB, 300 MiB and 9000 bytes, the last just over the 8192 that the
  // login form's message names. No body is sent for these three.
  const Case cases[] = {
      // Chunked bodies cannot be held to a length before they are read.
      {"POST /ingest HTTP/1.1\r\nAuthorization: Bearer " + upload + "\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /api/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      // A declared length over the cap is refused without waiting for it.
      {"POST /ingest HTTP/1.1\r\nAuthorization: Bearer " + upload + "\r\nContent-Length: 12582912\r\n\r\n", 413},
      {"POST /api/query HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n", 413},
      {"POST /auth/login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n",
       413},
  };
  // Each case gets its own connection, because a refusal is expected to close it. In the 411 cases
  // the chunk size sent after the head is hexadecimal 400000, or 4 MiB, while only 64 KiB follow,
  // so a server that tried to read the chunk to its end would be left waiting.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.head.substr(0, 40));
    Raw raw(h.port);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(k.head));
    // A first chunk of the body only: the answer must not wait for more.
    if (k.status == 411) raw.send("400000\r\n" + std::string(64 * 1024, 'x'));
    const auto started = Clock::now();
    // read_all returns early only when the connection ends. If the server answered but left it
    // open, the call would last the full 3000 ms and fail the 2500 ms check below, so the timing
    // is what proves the close.
    const std::string answer = raw.read_all(3000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(k.status))) << answer.substr(0, 200);
    EXPECT_LT(Clock::now() - started, 2500ms) << "the connection was not closed after the refusal";
  }
  // The same form length without a Content-Type is held to the same cap, and this time the reason
  // in the body is checked.
  Raw form(h.port);
  form.send("POST /auth/login HTTP/1.1\r\nContent-Length: 9000\r\n\r\n");
  EXPECT_NE(form.read_all(3000ms).find("request body over 8 KiB"), std::string::npos);

  // Nothing was stored, and the service still answers.
  EXPECT_TRUE(h.store->collectors(1).value().empty());
  EXPECT_EQ(h.client().Get("/healthz")->status, 200);
}

TEST(Listener, SlowAndIdleClientsLeaveTheServiceToOthers) {
  ServerOptions options;
  // The timings below are built around these three seconds: the probes have to fit inside them and
  // the cut-off has to follow soon after.
  options.io_timeout = std::chrono::seconds(3);
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), options);

  // 48 clients that trickle their headers, a line at a time, and 200 that
  // connect and send nothing.
  std::vector<std::unique_ptr<Raw>> slow, idle;
  for (int i = 0; i < 48; ++i) {
    slow.push_back(std::make_unique<Raw>(h.port));
    // Only the request line goes out, with no blank line, so the server holds 48 unfinished heads.
    ASSERT_TRUE(slow.back()->send("GET /healthz HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(h.port));
  // Written by the test and read by the trickling thread, hence atomic.
  std::atomic<bool> done{false};
  // Forty rounds at 200 ms give about 8 seconds of lines, well past the 3-second deadline. Results
  // of send are ignored, since the server is expected to cut these clients off while the thread is
  // still writing.
  std::thread trickle([&] {
    for (int line = 0; !done && line < 40; ++line) {
      for (auto& s : slow) s->send("X-Slow: " + std::to_string(line) + "\r\n");
      std::this_thread::sleep_for(200ms);
    }
  });

  std::this_thread::sleep_for(300ms);
  // The pauses add up to about 1.3 seconds, so with quick answers all five probes run while the
  // slow clients are still within their deadline. Each probe asks the harness for a client of its
  // own.
  for (int i = 0; i < 5; ++i) {
    const auto started = Clock::now();
    auto c = h.client();
    c.set_connection_timeout(5);
    auto r = c.Get("/healthz");
    const auto took = Clock::now() - started;
    ASSERT_TRUE(r) << "no answer beside slow clients";
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(took, 2s);
    std::this_thread::sleep_for(200ms);
  }

  // However often it sends a line, a request that has not arrived within the
  // deadline is cut off.
  const auto started = Clock::now();
  // The deadline must run from the start of the request. If every line restarted it, the trickle
  // would keep this client alive until after the 6-second wait, and status() would return 0
  // instead of 408.
  EXPECT_EQ(slow.front()->status(6000ms), 408);
  EXPECT_LT(Clock::now() - started, 4s);
  // Set before the join, so the thread stops at its next check and does not run through its
  // remaining rounds.
  done = true;
  trickle.join();
}

TEST(Listener, KeepAliveAndPipelinedRequestsAreEachAnswered) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  Raw raw(h.port);
  // All three requests leave in one write, so the server has to keep the bytes beyond the first
  // head for the next ones. Connection: close on the last lets read_all finish as soon as the
  // answers are in.
  raw.send(
      "GET /healthz HTTP/1.1\r\n\r\nHEAD /healthz HTTP/1.1\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string answers = raw.read_all(3000ms);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 OK\r\n")) << answers;
  // Starting at offset 10 steps past the first status line, which the check above placed at 0. The
  // third search starts from the second hit, so the answers must also come in request order.
  const auto second = answers.find("HTTP/1.1 200 OK\r\n", 10);
  ASSERT_NE(second, std::string::npos) << answers;
  const auto third = answers.find("HTTP/1.1 404 Not Found\r\n", second);
  ASSERT_NE(third, std::string::npos) << answers;
  // HEAD: the length of the body it would have had, and no body.
  EXPECT_EQ(answers.substr(second, third - second).find("ok\n"), std::string::npos);
  EXPECT_NE(answers.find("not found\n", third), std::string::npos);

  // A client that waits for 100 Continue before its body gets it.
  Raw careful(h.port);
  careful.send("POST /api/query HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // status() takes the interim 100 as the first answer and consumes it, so the read_all below sees
  // only what follows.
  EXPECT_EQ(careful.status(), 100);
  // Two bytes, exactly the declared length. The empty object is answered with 400, which shows
  // that the body was read after the interim answer.
  careful.send("{}");
  EXPECT_NE(careful.read_all(1000ms).find("HTTP/1.1 400"), std::string::npos);
}

// Large bodies sent at once share a budget: past it a client is told to come
// back, and the budget is free again once an answer is written.
TEST(Listener, BodiesInFlightShareOneBudget) {
  ListenerHooks hooks;
  // Answering with the size of the body means that a 200 is given only after the handler has run.
  hooks.handle = [](HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.set_content(std::to_string(req.body.size()), "text/plain");
  };
  // The cap for a single body, 8 MiB, is far above the 512 KiB each client declares, so a refusal
  // here can come only from the shared budget.
  hooks.body_cap = [](const RequestHead&) { return BodyCap{8u << 20, "too large"}; };
  ListenerOptions options;
  // 1 MiB is exactly twice 524288, so two declared bodies fill it and a third finds no room.
  options.body_budget = 1u << 20;
  Listener listener(hooks, options);
  // Port 0 lets the system choose a free port, and bind returns the one it got.
  const int port = listener.bind("127.0.0.1", 0).value();
  // serve() occupies its thread until stop() is called. The thread refers to the local listener,
  // so it must be joined before that goes out of scope.
  std::thread serving([&] { (void)listener.serve(); });

  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 524288\r\n\r\n";
  Raw first(port), second(port), third(port);
  first.send(head);
  second.send(head);
  // Gives the server time to see the first two heads. Neither has sent any body yet, so the 503
  // for the third shows that the budget is charged by declared length and not by bytes received.
  std::this_thread::sleep_for(100ms);
  third.send(head);
  EXPECT_EQ(third.status(), 503);
  first.send(std::string(524288, 'a'));
  EXPECT_EQ(first.status(), 200);
  // The second client never sends its body and still holds 512 KiB. The fourth fits only because
  // the first one's half was given back after its answer.
  Raw fourth(port);
  fourth.send(head + std::string(524288, 'b'));
  EXPECT_EQ(fourth.status(), 200);

  listener.stop();
  serving.join();
}

// A streamed answer goes out chunked, a piece at a time, with the
// connection kept for the next request; one whose stream fails is cut off
// before its last chunk, so a client cannot take it for whole.
TEST(Listener, StreamedAnswersArriveWholeOrVisiblyCut) {
  ListenerHooks hooks;
  hooks.handle = [](HttpRequest& req, HttpResponse& res) {
    res.status = 200;
    res.set_header("Content-Type", "text/plain");
    const bool failing = req.path == "/fail";
    // The closure is built anew for each request, so its counter n starts at 0 every time. A call
    // that returns true has added one piece, false ends the answer normally, and an error breaks
    // it off.
    res.stream = [n = 0, failing](std::string& out) mutable -> Result<bool> {
      if (n == 300) return false;
      if (failing && n == 200) return fail("the database went away");
      // A dot directly follows the number, so a search for "piece 0." cannot match piece 10 or
      // piece 100. The padding brings a whole answer to about 300 KB.
      out += "piece " + std::to_string(n++) + std::string(1000, '.') + "\n";
      return true;
    };
  };
  hooks.body_cap = [](const RequestHead&) { return BodyCap{1024, "too large"}; };
  Listener listener(hooks, ListenerOptions{});
  const int port = listener.bind("127.0.0.1", 0).value();
  std::thread serving([&] { (void)listener.serve(); });

  Raw client(port);
  client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  // Neither request asks for a close, so the connection stays open and this call lasts its full
  // 1500 ms.
  const std::string got = client.read_all(1500ms);
  // Two answers, each ending in the last chunk, each body whole.
  ASSERT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got.substr(0, 300);
  EXPECT_EQ(got.find("Content-Length"), std::string::npos);
  std::size_t answers = 0;
  // The pattern is the line end of the preceding chunk, a chunk of size zero and the empty line
  // that closes the answer. The pieces contain no carriage return, so it cannot occur inside the
  // streamed text.
  for (auto at = got.find("\r\n0\r\n\r\n"); at != std::string::npos; at = got.find("\r\n0\r\n\r\n", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u);
  EXPECT_NE(got.find("piece 299."), std::string::npos);
  // The first and last occurrence differ only if piece 0 was sent twice, once for each answer.
  EXPECT_NE(got.rfind("piece 0."), got.find("piece 0.")) << "the second answer is whole too";

  Raw cut(port);
  cut.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string partial = cut.read_all(1500ms);
  EXPECT_NE(partial.find("piece 100."), std::string::npos);
  // The closure fails at n = 200 before adding anything, so 199 is the last piece that could have
  // been sent.
  EXPECT_EQ(partial.find("piece 200."), std::string::npos);
  EXPECT_EQ(partial.find("\r\n0\r\n\r\n"), std::string::npos) << "no last chunk";

  // HEAD: the head alone, with nothing streamed after it.
  Raw head(port);
  head.send("HEAD /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // With Connection: close the read ends when the server closes, and ending in a blank line means
  // that nothing came after the head.
  const std::string bare = head.read_all(1500ms);
  EXPECT_TRUE(bare.ends_with("\r\n\r\n")) << bare;
  EXPECT_EQ(bare.find("piece"), std::string::npos);

  listener.stop();
  serving.join();
}

TEST(Listener, ASecondServiceOnTheSameAddressFailsToStart) {
  Harness h(ms_of("2026-12-15T12:00:00.000Z"));
  ServerOptions options;
  // The harness is already listening on this port, so the second bind is bound to collide.
  options.port = h.port;
  Server second(*h.accounts, PriceTable::builtin(), options);
  auto bound = second.bind();
  // The collision comes back as an error value, and its text must name both the address and the
  // cause.
  ASSERT_FALSE(bound);
  EXPECT_NE(bound.error().find("127.0.0.1:" + std::to_string(h.port)), std::string::npos) << bound.error();
  EXPECT_NE(bound.error().find("in use"), std::string::npos) << bound.error();

  // The binary says so and exits non-zero.
  const std::string command = std::string(SERVICE_BIN) + " --data " + h.home.path().string() +
                              "/second --quiet --listen 127.0.0.1:" + std::to_string(h.port) + " 2>&1";
  // The command folds stderr into stdout, so the message is caught on whichever stream it is
  // printed. The data directory is a separate one below the harness's home, which leaves the port
  // as the point of conflict.
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
  // pclose waits for the shell and returns a wait status, from which WEXITSTATUS takes the exit
  // code. The output has been read to its end before this.
  const int status = ::pclose(out);
  EXPECT_NE(WEXITSTATUS(status), 0) << said;
  EXPECT_NE(said.find("127.0.0.1:" + std::to_string(h.port)), std::string::npos) << said;
}

TEST(Listener, TheFrontPageNamesTheAddressBound) {
  Harness h(0, {}, Engine::kSqlite, true);
  auto home_page = h.client().Get("/");
  ASSERT_TRUE(home_page);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(h.port) + "/ingest";
  EXPECT_NE(home_page->body.find(endpoint), std::string::npos) << home_page->body;
}

// Behind TLS the form cookie is __Host- prefixed, which browsers keep only
// when Secure, for the whole site and no other.
TEST(Listener, FormCookiesBehindTlsAreHostOnly) {
  ServerOptions options;
  // The https scheme here is the setting under test: with it the cookie must take the prefixed
  // name.
  options.public_url = "https://brindlewick.example.com";
  Harness h(0, options, Engine::kSqlite, true);
  auto c = h.client();
  auto page = c.Get("/auth/device?port=8080&state=1");
  ASSERT_TRUE(page);
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("__Host-bw_csrf=bwc_")) << cookie;
  // The __Host- prefix obliges a cookie to have Path=/ and Secure and no Domain; a browser rejects
  // it otherwise. These checks follow that rule one by one.
  EXPECT_NE(cookie.find("; Path=/;"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
  // The plain name no longer stands in for it.
  const std::string csrf = Harness::csrf_in(page->body);
  const std::string form = "name=ada&password=x&port=8080&state=1&csrf=" + csrf;
  // The token is the genuine one in both cookie and form, and only the cookie's name is wrong, so
  // the 403 is down to the name.
  auto forged = c.Post("/auth/login", {{"Cookie", "bw_csrf=" + csrf}}, form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  auto genuine =
      c.Post("/auth/login", {{"Cookie", Harness::cookie_of(cookie)}}, form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(genuine);
  // 401 and not 403: the form passed the token check and failed on its credentials, as this test
  // adds no user.
  EXPECT_EQ(genuine->status, 401);
}

TEST(Listener, ATrustedProxyMustNameAnAddress) {
  ServerOptions options;
  // The test client connects from loopback, so listing that address makes the server take its
  // X-Forwarded-For header into account.
  options.trusted_proxies = {"127.0.0.1"};
  Harness h(ms_of("2026-12-15T12:00:00.000Z"), options);
  auto c = h.client();
  EXPECT_EQ(c.Get("/auth/device?port=8080&state=1", {{"X-Forwarded-For", "203.0.113.9"}})->status, 200);
  // A word, a list with an empty last entry and an address with text after it. Each must give 400;
  // falling back to the peer's own address would let the request through.
  for (const char* forged : {"not-an-address", "203.0.113.9, ", "203.0.113.9 evil"})
    EXPECT_EQ(c.Get("/auth/device?port=8080&state=1", {{"X-Forwarded-For", forged}})->status, 400) << forged;
}

}  // namespace
}  // namespace brindlewick::service::testing
