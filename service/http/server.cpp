// The service's routes: sign-in pages, the function API, uploads and the
// health check, with the origin, cookie and form checks around them. The
// listener below them owns the sockets; the core behind them the accounts.
#include "http/server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <sodium.h>
#include <thread>

#include "base/json.h"
#include "core/export.h"
#include "core/functions.h"
#include "core/ingest.h"
#include "core/secrets.h"
#include "http/dashboard/assets.h"
#include "http/listener.h"
#include "http/pages/pages.h"

namespace brindlewick::service {
namespace {

constexpr std::size_t kMaxBody = 8u * 1024 * 1024;
// The sign-in forms hold a name, a password and a few short fields.
constexpr std::size_t kMaxForm = 8u * 1024;
constexpr std::size_t kWorkers = 16;
constexpr const char* kAppOrigin = "brindlewick://app";
constexpr const char* kSessionCookie = "bw_session";
// Browsers keep a __Host- cookie only when it is Secure, so over plain HTTP
// (a service on loopback or a LAN) the form cookie keeps its plain name.
constexpr const char* kCsrfCookie = "bw_csrf";
constexpr const char* kSecureCsrfCookie = "__Host-bw_csrf";

// Pages carry no script and load nothing; the approval form may end at the
// app's loopback listener, which is where its redirect goes.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:*; "
    "frame-ancestors 'none'; base-uri 'none'";

// The web dashboard runs its own scripts, from here only, and talks only to
// here; it is framed by nobody and its one form (sign out) posts here.
constexpr const char* kDashboardPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'";
// The signed-in browser's form token, which the dashboard sends with every
// function call: another site can make a browser send the cookie, never
// this header with the right value.
constexpr const char* kCsrfHeader = "X-Brindlewick-CSRF";
// Where the page's build leaves the token for the server to fill in.
constexpr std::string_view kCsrfSlot = "__BW_CSRF__";

const WebAsset* dashboard_asset(std::string_view path) {
  for (const WebAsset& a : dashboard_assets())
    if (a.path == path) return &a;
  return nullptr;
}

std::string_view content_type_of(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

// "https://host:port" of a base address, "" when it names none.
std::string origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

std::string bearer(const HttpRequest& req) {
  const std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

std::string cookie(const HttpRequest& req, std::string_view name) {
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
std::optional<pages::DeviceRequest> device_request(const HttpRequest& req) {
  const std::string port = req.get_param_value("port");
  const std::string state = req.get_param_value("state");
  if (!all_digits(port) || port.size() > 5 || !all_digits(state) || state.size() > 64) return std::nullopt;
  // The app listens on an ephemeral port; a privileged one is never its.
  const int number = std::stoi(port);
  if (number < 1024 || number > 65535) return std::nullopt;
  return pages::DeviceRequest{std::to_string(number), state};
}

bool is_csrf_token(std::string_view s) {
  return s.size() == 4 + 64 && s.substr(0, 4) == "bwc_" &&
         std::all_of(s.begin() + 4, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A signed-in browser's form token follows from its session, so a token
// seen before sign-in, or in another browser, does not approve anything.
std::string session_csrf(std::string_view session_secret) {
  unsigned char digest[32];
  const std::string input = "bw-form:" + std::string(session_secret);
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()), input.size(), nullptr,
                     0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return "bwc_" + std::string(hex);
}

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// What a log line may print of a client's text.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

struct Server::Impl {
  using Route = std::function<void(const HttpRequest&, HttpResponse&)>;

  Accounts& accounts;
  const PriceTable& prices;
  ServerOptions options;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Listener listener;
  bool secure_cookies = false;
  const char* csrf_cookie = kCsrfCookie;
  std::mutex log_mutex;

  Impl(Accounts& a, const PriceTable& p, ServerOptions o)
      : accounts(a), prices(p), options(std::move(o)), listener(hooks(), listener_options(options)) {
    secure_cookies = options.public_url.rfind("https://", 0) == 0;
    if (secure_cookies) csrf_cookie = kSecureCsrfCookie;
    add_routes();
  }

  static ListenerOptions listener_options(const ServerOptions& o) {
    ListenerOptions l;
    l.request_deadline = o.io_timeout;
    l.write_deadline = o.io_timeout;
    l.workers = kWorkers;
    return l;
  }

  ListenerHooks hooks() {
    ListenerHooks h;
    h.handle = [this](HttpRequest& req, HttpResponse& res) { handle(req, res); };
    h.body_cap = [](const RequestHead& head) {
      // Only the function API and uploads take bodies of any size; the rest
      // are forms or nothing.
      if (head.path.rfind("/api/", 0) == 0 || head.path == "/ingest")
        return BodyCap{kMaxBody, "request body over 8 MiB"};
      return BodyCap{kMaxForm, "request body over 8 KiB"};
    };
    h.refused = [this](const std::string& method, const std::string& path, int status, const std::string& remote) {
      log(method, path, status, remote);
    };
    return h;
  }

  void log(std::string_view method, std::string_view path, int status, std::string_view client) {
    if (!options.log_requests || path == "/healthz") return;
    std::lock_guard lock(log_mutex);
    std::fprintf(stderr, "%s %s %d %s\n", printable(method).c_str(), printable(path).c_str(), status,
                 printable(client).c_str());
  }

  // The service's own pages (the web dashboard) call it from its origin.
  bool same_origin(const HttpRequest& req) const {
    const std::string origin = req.get_header_value("Origin");
    return req.get_header_value("Sec-Fetch-Site") == "same-origin" ||
           (!origin.empty() && origin == origin_of(options.public_url));
  }

  bool allowed_origin(const std::string& origin) const {
    return origin == kAppOrigin ||
           std::find(options.allow_origins.begin(), options.allow_origins.end(), origin) != options.allow_origins.end();
  }

  bool from_trusted_proxy(const HttpRequest& req) const {
    const auto& proxies = options.trusted_proxies;
    return std::find(proxies.begin(), proxies.end(), req.remote_addr) != proxies.end();
  }

  // The client's address: the peer's, or what a trusted proxy in front says
  // it is (the last address it appended). Empty when a trusted proxy names
  // no address.
  std::string client_address(const HttpRequest& req) const {
    if (!from_trusted_proxy(req) || !req.has_header("X-Forwarded-For")) return req.remote_addr;
    std::string chain = req.get_header_value("X-Forwarded-For");
    const auto comma = chain.rfind(',');
    std::string last = comma == std::string::npos ? chain : chain.substr(comma + 1);
    last.erase(0, last.find_first_not_of(' '));
    last.erase(last.find_last_not_of(' ') + 1);
    return is_ip_address(last) ? last : std::string();
  }

  void page(HttpResponse& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Content-Security-Policy", kPagePolicy);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
  }

  void json(HttpResponse& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  }

  void unavailable(HttpResponse& res, const std::string& why) {
    std::fprintf(stderr, "brindlewick-service: %s\n", why.c_str());
    if (is_storage_full(why)) {
      res.status = 507;
      return res.set_content("storage full: the account service's disk has no room left.\n",
                             "text/plain; charset=utf-8");
    }
    res.status = 503;
    res.set_content("The account service cannot reach its database; try again shortly.\n", "text/plain; charset=utf-8");
  }

  std::string set_cookie(const char* name, const std::string& value, long max_age) const {
    return std::string(name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(max_age) +
           (secure_cookies ? "; Secure" : "");
  }

  // The form token before sign-in: the browser's own from its cookie, or a
  // new one.
  std::string csrf_for(const HttpRequest& req, HttpResponse& res) {
    std::string token = cookie(req, csrf_cookie);
    if (!is_csrf_token(token)) {
      token = new_secret("bwc_");
      res.set_header("Set-Cookie", set_cookie(csrf_cookie, token, 12 * 3600));
    }
    return token;
  }

  // The sign-in form is the browser's own when its token matches the cookie,
  // which another site can neither read nor set.
  bool form_is_genuine(const HttpRequest& req) const {
    const std::string sent = req.get_param_value("csrf");
    const std::string kept = cookie(req, csrf_cookie);
    return is_csrf_token(kept) && same_secret(sent, kept);
  }

  // A signed-in browser's form carries the token of its own session.
  static bool session_form_is_genuine(const HttpRequest& req) {
    const std::string session = cookie(req, kSessionCookie);
    return !session.empty() && same_secret(req.get_param_value("csrf"), session_csrf(session));
  }

  void invalid_link(HttpResponse& res) {
    page(res, 400,
         pages::message("This sign-in link is not valid",
                        "Start the sign-in again from the Brindlewick app: it opens the right link."));
  }

  void expired_form(HttpResponse& res) {
    page(res, 403,
         pages::message("This form has expired",
                        "Start the sign-in again from the Brindlewick app to get a fresh page."));
  }

  void get(const char* path, Route r) { routes[{"GET", path}] = std::move(r); }
  void post(const char* path, Route r) { routes[{"POST", path}] = std::move(r); }

  void add_routes() {
    get("/", [this](const HttpRequest&, HttpResponse& res) { page(res, 200, pages::home(options.public_url)); });
    get("/healthz", [this](const HttpRequest&, HttpResponse& res) {
      if (auto health = accounts.store().health(); !health) {
        res.status = 507;
        return res.set_content(health.error() + "\n", "text/plain; charset=utf-8");
      }
      res.set_content("ok\n", "text/plain");
    });

    get("/auth/device", [this](const HttpRequest& req, HttpResponse& res) {
      auto request = device_request(req);
      if (!request) return invalid_link(res);
      const std::string session = cookie(req, kSessionCookie);
      auto user = accounts.browser_user(session);
      if (!user) return unavailable(res, user.error());
      if (*user) return page(res, 200, pages::approve(*request, (*user)->name, session_csrf(session)));
      page(res, 200, pages::sign_in(*request, csrf_for(req, res), "", ""));
    });

    post("/auth/login", [this](const HttpRequest& req, HttpResponse& res) {
      auto request = req.get_param_value("next") == "dashboard" ? pages::DeviceRequest{} : device_request(req);
      if (!request) return invalid_link(res);
      if (!form_is_genuine(req)) return expired_form(res);
      const std::string name = req.get_param_value("name");
      auto session = accounts.sign_in(name, req.get_param_value("password"), client_address(req));
      if (!session) {
        const auto& f = session.error();
        if (f.kind == SignInError::kStore) return unavailable(res, f.text);
        if (f.kind == SignInError::kBusy) res.set_header("Retry-After", "5");
        return page(res,
                    f.kind == SignInError::kThrottled ? 429
                    : f.kind == SignInError::kBusy    ? 503
                                                      : 401,
                    pages::sign_in(*request, cookie(req, csrf_cookie), f.text, name));
      }
      res.set_header("Set-Cookie", set_cookie(kSessionCookie, *session, 12 * 3600));
      if (request->for_dashboard()) return res.set_redirect("/dashboard", 303);
      res.set_redirect("/auth/device?port=" + request->port + "&state=" + request->state, 303);
    });

    post("/auth/device", [this](const HttpRequest& req, HttpResponse& res) {
      auto request = device_request(req);
      if (!request) return invalid_link(res);
      auto user = accounts.browser_user(cookie(req, kSessionCookie));
      if (!user) return unavailable(res, user.error());
      if (!*user) {
        if (!form_is_genuine(req)) return expired_form(res);
        return page(res, 401, pages::sign_in(*request, cookie(req, csrf_cookie), "Please sign in again.", ""));
      }
      if (!session_form_is_genuine(req)) return expired_form(res);
      const std::string decision = req.get_param_value("decision");
      if (decision == "deny")
        return page(res, 200, pages::message("Sign-in denied", "The app was not signed in. You can close this tab."));
      if (decision != "approve") return invalid_link(res);
      auto grant = accounts.approve_device((*user)->id, "approved from " + client_address(req),
                                           DeviceLink{request->port, request->state});
      if (!grant) return unavailable(res, grant.error());
      if (!*grant)
        return page(
            res, 409,
            pages::message("This sign-in link was already used", "Start the sign-in again from the Brindlewick app."));
      const DeviceGrant& g = **grant;
      res.set_redirect("http://127.0.0.1:" + request->port + "/callback?state=" + request->state +
                           "&sessionId=" + g.session_id + "&token=" + g.token + "&exp=" + std::to_string(g.exp),
                       303);
    });

    // Ends this browser's session, say on a shared computer; back to the
    // sign-in form when the page came from a link.
    post("/auth/logout", [this](const HttpRequest& req, HttpResponse& res) {
      const std::string session = cookie(req, kSessionCookie);
      if (!session.empty()) {
        if (!session_form_is_genuine(req)) return expired_form(res);
        if (auto ended = accounts.sign_out(session); !ended) return unavailable(res, ended.error());
      }
      res.set_header("Set-Cookie", set_cookie(kSessionCookie, "", 0));
      if (req.get_param_value("next") == "dashboard") return res.set_redirect("/dashboard", 303);
      if (auto request = device_request(req))
        return res.set_redirect("/auth/device?port=" + request->port + "&state=" + request->state, 303);
      page(res, 200, pages::message("Signed out", "This browser is no longer signed in. You can close this tab."));
    });

    // The account in a browser: the page, its files, and its export.
    get("/dashboard", [this](const HttpRequest& req, HttpResponse& res) {
      const std::string session = cookie(req, kSessionCookie);
      auto user = accounts.browser_user(session);
      if (!user) return unavailable(res, user.error());
      if (!*user) return page(res, 200, pages::sign_in(pages::DeviceRequest{}, csrf_for(req, res), "", ""));
      const WebAsset* html = dashboard_asset("/dashboard.html");
      if (!html) {
        res.status = 404;
        return res.set_content("this service was built without its web dashboard\n", "text/plain; charset=utf-8");
      }
      std::string body(html->bytes);
      if (const auto slot = body.find(kCsrfSlot); slot != std::string::npos)
        body.replace(slot, kCsrfSlot.size(), session_csrf(session));
      res.status = 200;
      res.set_header("Content-Security-Policy", kDashboardPolicy);
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(body), "text/html; charset=utf-8");
    });

    get("/dashboard/export.csv", [this](const HttpRequest& req, HttpResponse& res) {
      auto user = accounts.browser_user(cookie(req, kSessionCookie));
      if (!user) return unavailable(res, user.error());
      if (!*user) {
        res.status = 401;
        return res.set_content("Sign in at /dashboard first.\n", "text/plain; charset=utf-8");
      }
      std::string range_text = req.get_param_value("range");
      if (range_text.empty()) range_text = "30D";
      const auto range = parse_range(range_text);
      if (!range) {
        res.status = 400;
        return res.set_content("range must be 7D, 30D, 90D or all\n", "text/plain; charset=utf-8");
      }
      auto csv = UsageExport::open(accounts.store(), (*user)->id, account_zone(**user), *range, accounts.now_ms());
      if (!csv) return unavailable(res, csv.error());
      res.status = 200;
      res.set_header("Content-Type", "text/csv; charset=utf-8");
      res.set_header("Content-Disposition", "attachment; filename=\"brindlewick-" + range_text + ".csv\"");
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.stream = [csv = std::make_shared<UsageExport>(std::move(*csv))](std::string& out) { return csv->next(out); };
    });

    post("/api/refresh-token", [this](const HttpRequest& req, HttpResponse& res) {
      auto grant = accounts.refresh(bearer(req));
      if (!grant) return unavailable(res, grant.error());
      if (!*grant) return json(res, 401, Json{{"error", "session revoked"}});
      json(res, 200, Json{{"token", (*grant)->token}, {"exp", (*grant)->exp}});
    });

    auto function = [this](FunctionKind kind) {
      return [this, kind](const HttpRequest& req, HttpResponse& res) {
        const std::string token = bearer(req);
        // Without a token, a browser's session cookie counts only beside its
        // form token, from the service's own page.
        const std::string session = token.empty() ? cookie(req, kSessionCookie) : std::string();
        if (!session.empty() &&
            (!same_origin(req) || !same_secret(req.get_header_value(kCsrfHeader), session_csrf(session)))) {
          res.status = 403;
          return res.set_content("This browser's request lacks its page's form token; reload the dashboard.\n",
                                 "text/plain; charset=utf-8");
        }
        FunctionAnswer a = call_function(accounts, prices, kind, req.body, Caller{token, session});
        res.status = a.status;
        res.set_content(a.body, a.content_type);
      };
    };
    post("/api/query", function(FunctionKind::kQuery));
    post("/api/mutation", function(FunctionKind::kMutation));

    post("/ingest", [this](const HttpRequest& req, HttpResponse& res) {
      if (!json_nesting_within(req.body)) {
        res.status = 400;
        return res.set_content("the body is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels\n",
                               "text/plain; charset=utf-8");
      }
      auto uploader = accounts.uploader(bearer(req));
      if (!uploader) return unavailable(res, uploader.error());
      if (!*uploader) {
        res.status = 401;
        return res.set_content("unknown or revoked upload token\n", "text/plain; charset=utf-8");
      }
      auto batch = parse_batch(req.body, prices);
      if (!batch) {
        res.status = is_oversized_batch(batch.error()) ? 413 : 400;
        return res.set_content(batch.error() + "\n", "text/plain; charset=utf-8");
      }
      if (auto same = check_source(**uploader, *batch); !same) {
        res.status = 403;
        return res.set_content(same.error() + "\n", "text/plain; charset=utf-8");
      }
      auto counts = accounts.store().ingest((*uploader)->user_id, batch->collector, batch->records);
      if (!counts && is_refused_batch(counts.error())) {
        res.status = 400;
        return res.set_content(counts.error() + "\n", "text/plain; charset=utf-8");
      }
      if (!counts) return unavailable(res, counts.error());
      json(res, 200,
           Json{{"ok", true},
                {"added", counts->added},
                {"replaced", counts->replaced},
                {"unchanged", counts->unchanged}});
    });
  }

  // Browsers may call the function API and the token refresh only from the
  // app's page and the origins named at start; other sites are refused.
  bool refused_before_routing(const HttpRequest& req, HttpResponse& res) {
    const bool api = req.path.rfind("/api/", 0) == 0;
    const std::string origin = req.get_header_value("Origin");
    if (req.method == "OPTIONS") {
      if (!api || !allowed_origin(origin)) {
        res.status = 403;
        res.set_content("origin not allowed\n", "text/plain");
        return true;
      }
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "authorization, content-type, convex-client");
      res.set_header("Access-Control-Max-Age", "600");
      return true;
    }
    if ((api || req.path == "/ingest") && !origin.empty() && !allowed_origin(origin) && !same_origin(req)) {
      res.status = 403;
      res.set_content("origin not allowed\n", "text/plain");
      return true;
    }
    if (client_address(req).empty()) {
      res.status = 400;
      res.set_content("X-Forwarded-For does not end in an address\n", "text/plain");
      return true;
    }
    return false;
  }

  // The page's scripts and styles: named by their content, so kept for long.
  void dashboard_file(const HttpRequest& req, HttpResponse& res) {
    const WebAsset* a = dashboard_asset(std::string_view(req.path).substr(std::string_view("/dashboard").size()));
    if (!a) return;
    res.status = 200;
    res.set_header("Cache-Control", "public, max-age=31536000, immutable");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Vary", "Accept-Encoding");
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      return res.set_content(std::string(a->gz), std::string(content_type_of(a->path)));
    }
    res.set_content(std::string(a->bytes), std::string(content_type_of(a->path)));
  }

  void handle(HttpRequest& req, HttpResponse& res) {
    if (!refused_before_routing(req, res)) {
      const std::string method = req.method == "HEAD" ? "GET" : req.method;
      auto route = routes.find({method, req.path});
      if (route != routes.end()) route->second(req, res);
      else if (method == "GET" && req.path.starts_with("/dashboard/assets/")) dashboard_file(req, res);
      if (res.status == -1) res.status = route == routes.end() ? 404 : 200;
    }
    const std::string origin = req.get_header_value("Origin");
    if (req.path.rfind("/api/", 0) == 0 && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    if (res.status == 404 && res.body.empty()) res.set_content("not found\n", "text/plain");
    const std::string client = client_address(req);
    log(req.method, req.path, res.status, client.empty() ? req.remote_addr : client);
  }
};

Server::Server(Accounts& accounts, const PriceTable& prices, ServerOptions options)
    : impl_(std::make_unique<Impl>(accounts, prices, std::move(options))) {}

Server::~Server() = default;

Result<int> Server::bind() {
  auto port = impl_->listener.bind(impl_->options.host, impl_->options.port);
  if (!port) return port;
  // Without an address to hand out, links name the one actually bound.
  if (impl_->options.public_url.empty()) {
    const auto& host = impl_->options.host;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string shown = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
    impl_->options.public_url =
        "http://" + (v6 || shown == "::1" ? "[" + shown + "]" : shown) + ":" + std::to_string(*port);
  }
  return port;
}

const std::string& Server::public_url() const { return impl_->options.public_url; }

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
  auto served = impl_->listener.serve();
  if (watcher.joinable()) {
    // Stopped another way: wake the watcher with the signal it waits for.
    if (!signalled) pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
  }
  if (!served) return fail("the server stopped: " + served.error());
  return {};
}

void Server::stop() { impl_->listener.stop(); }

}  // namespace brindlewick::service
