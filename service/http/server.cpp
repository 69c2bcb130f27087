#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/functions.h"
#include "core/ingest.h"
#include "core/pages.h"
#include "core/secrets.h"

namespace brindlewick::service {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::size_t kMaxBody = 8u * 1024 * 1024;
constexpr std::size_t kWorkers = 32;
constexpr int kBacklog = 512;
constexpr const char* kAppOrigin = "brindlewick://app";
constexpr const char* kSessionCookie = "bw_session";
constexpr const char* kCsrfCookie = "bw_csrf";

// Pages carry no script and load nothing; the approval form may end at the
// app's loopback listener, which is where its redirect goes.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:*; "
    "frame-ancestors 'none'; base-uri 'none'";

std::string bearer(const httplib::Request& req) {
  const std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

std::string cookie(const httplib::Request& req, std::string_view name) {
  const std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find(';', pos);
    if (end == std::string::npos) end = all.size();
    std::string_view part(all.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The app's port and state as a device link carries them: a port number and
// up to 64 digits, both safe to put in the callback address unescaped.
std::optional<pages::DeviceRequest> device_request(const httplib::Request& req) {
  const std::string port = req.get_param_value("port");
  const std::string state = req.get_param_value("state");
  if (!all_digits(port) || port.size() > 5 || !all_digits(state) || state.size() > 64) return std::nullopt;
  const int number = std::stoi(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return pages::DeviceRequest{std::to_string(number), state};
}

bool is_csrf_token(std::string_view s) {
  return s.size() == 4 + 64 && s.substr(0, 4) == "bwc_" &&
         std::all_of(s.begin() + 4, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

struct Server::Impl {
  Accounts& accounts;
  const PriceTable& prices;
  ServerOptions options;
  httplib::Server http;
  bool secure_cookies = false;
  std::atomic<bool> stopping{false};

  Impl(Accounts& a, const PriceTable& p, ServerOptions o) : accounts(a), prices(p), options(std::move(o)) {
    secure_cookies = options.public_url.rfind("https://", 0) == 0;
    http.set_payload_max_length(kMaxBody);
    http.set_read_timeout(options.io_timeout);
    http.set_write_timeout(options.io_timeout);
    http.set_keep_alive_timeout(5);
    // httplib's default of eight workers is held by eight keep-alive
    // clients; the rest wait unserved. Workers only wait for the store.
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Answers are small and written in pieces; without this, delayed
    // acknowledgements hold each keep-alive answer back by tens of ms.
    http.set_tcp_nodelay(true);
    routes();
  }

  bool allowed_origin(const std::string& origin) const {
    return origin == kAppOrigin ||
           std::find(options.allow_origins.begin(), options.allow_origins.end(), origin) != options.allow_origins.end();
  }

  // The client's address: the peer's, or what a trusted proxy in front says
  // it is (the last address it appended).
  std::string client_address(const httplib::Request& req) const {
    const auto& proxies = options.trusted_proxies;
    if (std::find(proxies.begin(), proxies.end(), req.remote_addr) == proxies.end()) return req.remote_addr;
    std::string chain = req.get_header_value("X-Forwarded-For");
    const auto comma = chain.rfind(',');
    std::string last = comma == std::string::npos ? chain : chain.substr(comma + 1);
    last.erase(0, last.find_first_not_of(' '));
    last.erase(last.find_last_not_of(' ') + 1);
    return last.empty() ? req.remote_addr : last;
  }

  void page(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  }

  void json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  }

  void unavailable(httplib::Response& res, const std::string& why) {
    std::fprintf(stderr, "brindlewick-service: %s\n", why.c_str());
    res.status = 503;
    res.set_content("The account service cannot reach its database; try again shortly.\n", "text/plain; charset=utf-8");
  }

  std::string set_cookie(const char* name, const std::string& value, long max_age) const {
    return std::string(name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age) +
           (secure_cookies ? "; Secure" : "");
  }

  // The form token: the browser's own from its cookie, or a new one.
  std::string csrf_for(const httplib::Request& req, httplib::Response& res) {
    std::string token = cookie(req, kCsrfCookie);
    if (!is_csrf_token(token)) {
      token = new_secret("bwc_");
      res.set_header("Set-Cookie", set_cookie(kCsrfCookie, token, 12 * 3600));
    }
    return token;
  }

  // A posted form is the browser's own when its token matches the cookie,
  // which another site can neither read nor set.
  static bool form_is_genuine(const httplib::Request& req) {
    const std::string sent = req.get_param_value("csrf");
    const std::string kept = cookie(req, kCsrfCookie);
    return is_csrf_token(kept) && same_secret(sent, kept);
  }

  void invalid_link(httplib::Response& res) {
    page(res, 400,
         pages::message("This sign-in link is not valid",
                        "Start the sign-in again from the Brindlewick app: it opens the right link."));
  }

  void expired_form(httplib::Response& res) {
    page(res, 403,
         pages::message("This form has expired",
                        "Start the sign-in again from the Brindlewick app to get a fresh page."));
  }

  void routes() {
    http.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      page(res, 200, pages::home(options.public_url));
    });
    http.Get("/healthz",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });

    http.Get("/auth/device", [this](const httplib::Request& req, httplib::Response& res) {
      auto request = device_request(req);
      if (!request) return invalid_link(res);
      auto user = accounts.browser_user(cookie(req, kSessionCookie));
      if (!user) return unavailable(res, user.error());
      const std::string csrf = csrf_for(req, res);
      if (*user) return page(res, 200, pages::approve(*request, (*user)->name, csrf));
      page(res, 200, pages::sign_in(*request, csrf, "", ""));
    });

    http.Post("/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      auto request = device_request(req);
      if (!request) return invalid_link(res);
      if (!form_is_genuine(req)) return expired_form(res);
      const std::string name = req.get_param_value("name");
      auto session = accounts.sign_in(name, req.get_param_value("password"), client_address(req));
      if (!session) {
        const auto& f = session.error();
        if (f.kind == SignInError::kStore) return unavailable(res, f.text);
        return page(res, f.kind == SignInError::kThrottled ? 429 : 401,
                    pages::sign_in(*request, cookie(req, kCsrfCookie), f.text, name));
      }
      res.set_header("Set-Cookie", set_cookie(kSessionCookie, *session, 12 * 3600));
      res.set_redirect("/auth/device?port=" + request->port + "&state=" + request->state, 303);
    });

    http.Post("/auth/device", [this](const httplib::Request& req, httplib::Response& res) {
      auto request = device_request(req);
      if (!request) return invalid_link(res);
      if (!form_is_genuine(req)) return expired_form(res);
      auto user = accounts.browser_user(cookie(req, kSessionCookie));
      if (!user) return unavailable(res, user.error());
      if (!*user)
        return page(res, 401, pages::sign_in(*request, cookie(req, kCsrfCookie), "Please sign in again.", ""));
      const std::string decision = req.get_param_value("decision");
      if (decision == "deny")
        return page(res, 200, pages::message("Sign-in denied", "The app was not signed in. You can close this tab."));
      if (decision != "approve") return invalid_link(res);
      auto grant = accounts.approve_device((*user)->id, "approved from " + client_address(req));
      if (!grant) return unavailable(res, grant.error());
      res.set_redirect("http://127.0.0.1:" + request->port + "/callback?state=" + request->state + "&sessionId=" +
                           grant->session_id + "&token=" + grant->token + "&exp=" + std::to_string(grant->exp),
                       303);
    });

    http.Post("/api/refresh-token", [this](const httplib::Request& req, httplib::Response& res) {
      auto grant = accounts.refresh(bearer(req));
      if (!grant) return unavailable(res, grant.error());
      if (!*grant) return json(res, 401, Json{{"error", "session revoked"}});
      json(res, 200, Json{{"token", (*grant)->token}, {"exp", (*grant)->exp}});
    });

    auto function = [this](FunctionKind kind) {
      return [this, kind](const httplib::Request& req, httplib::Response& res) {
        FunctionAnswer a = call_function(accounts, prices, kind, req.body, bearer(req));
        res.status = a.status;
        res.set_content(a.body, a.content_type.c_str());
      };
    };
    http.Post("/api/query", function(FunctionKind::kQuery));
    http.Post("/api/mutation", function(FunctionKind::kMutation));

    http.Post("/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      auto uploader = accounts.uploader(bearer(req));
      if (!uploader) return unavailable(res, uploader.error());
      if (!*uploader) {
        res.status = 401;
        return res.set_content("unknown or revoked upload token\n", "text/plain; charset=utf-8");
      }
      auto batch = parse_batch(req.body, prices);
      if (!batch) {
        res.status = batch.error().kind == BatchError::kTooLarge ? 413 : 400;
        return res.set_content(batch.error().text + "\n", "text/plain; charset=utf-8");
      }
      auto counts = accounts.store().ingest((*uploader)->user_id, batch->collector, batch->records);
      if (!counts) return unavailable(res, counts.error());
      json(res, 200,
           Json{{"ok", true},
                {"added", counts->added},
                {"replaced", counts->replaced},
                {"unchanged", counts->unchanged}});
    });

    // Browsers may call the function API and the token refresh only from
    // the app's page and the origins named at start; other sites are refused.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const bool api = req.path.rfind("/api/", 0) == 0;
      const std::string origin = req.get_header_value("Origin");
      if (req.method == "OPTIONS") {
        if (!api || !allowed_origin(origin)) {
          res.status = 403;
          res.set_content("origin not allowed\n", "text/plain");
          return httplib::Server::HandlerResponse::Handled;
        }
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "authorization, content-type, convex-client");
        res.set_header("Access-Control-Max-Age", "600");
        return httplib::Server::HandlerResponse::Handled;
      }
      if ((api || req.path == "/ingest") && !origin.empty() && !allowed_origin(origin)) {
        res.status = 403;
        res.set_content("origin not allowed\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string origin = req.get_header_value("Origin");
      if (req.path.rfind("/api/", 0) == 0 && allowed_origin(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
      }
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 413) res.set_content("request body over 8 MiB\n", "text/plain");
      else if (res.status == 404) res.set_content("not found\n", "text/plain");
    });
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      if (!options.log_requests || req.path == "/healthz") return;
      std::fprintf(stderr, "%s %s %d %s\n", req.method.c_str(), req.path.c_str(), res.status,
                   client_address(req).c_str());
    });
  }
};

Server::Server(Accounts& accounts, const PriceTable& prices, ServerOptions options)
    : impl_(std::make_unique<Impl>(accounts, prices, std::move(options))) {}

Server::~Server() = default;

// Debian's httplib is built with a listen backlog of 5, so many collectors
// syncing at the same moment had their connections reset. Listening again on
// the bound socket only changes its backlog; the library keeps no other
// handle to find it by, so it is found among this process's sockets.
static void widen_backlog(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return;
  while (const dirent* e = ::readdir(fds)) {
    const int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage addr{};
    socklen_t addr_size = sizeof addr;
    if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_size) != 0)
      continue;
    const int bound = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                      : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                                   : -1;
    if (bound == port) ::listen(fd, kBacklog);
  }
  ::closedir(fds);
}

Result<int> Server::bind() {
  const int port =
      impl_->options.port == 0
          ? impl_->http.bind_to_any_port(impl_->options.host)
          : (impl_->http.bind_to_port(impl_->options.host, impl_->options.port) ? impl_->options.port : -1);
  if (port <= 0)
    return fail("cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) + ": " +
                std::strerror(errno));
  widen_backlog(port);
  return port;
}

Status Server::serve(bool handle_signals) {
  std::thread watcher;
  std::atomic<bool> signalled{false};
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (handle_signals) {
    // Blocked here, so every worker the server starts inherits the mask and
    // the signals reach only the watcher.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    watcher = std::thread([this, &signalled, stop_signals] {
      int signal = 0;
      sigwait(&stop_signals, &signal);
      signalled = true;
      stop();
    });
  }
  const bool ok = impl_->http.listen_after_bind();
  if (watcher.joinable()) {
    // Stopped another way: wake the watcher with the signal it waits for.
    if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
  }
  if (!ok && !impl_->stopping) return fail("the server stopped: " + std::string(std::strerror(errno)));
  return {};
}

void Server::stop() {
  impl_->stopping = true;
  impl_->http.stop();
}

}  // namespace brindlewick::service
