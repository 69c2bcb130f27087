#include "shell/gtk/page_policy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "page_policy_directives.h"

namespace brindlewick {
namespace {

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// What a source's path may hold: RFC 3986's path characters less ";" and ",",
// which end a directive and a policy.
bool is_path_char(char c) {
  static constexpr std::string_view kOthers = "-._~%!$&'()*+=:@/";
  return std::isalnum(static_cast<unsigned char>(c)) || kOthers.find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string> connect_source(std::string_view address) {
  const auto separator = address.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(address.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto rest = address.substr(separator + 3);
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  const auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  std::string source = scheme + "://" + lower(host);
  if (colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    source += ":" + std::string(port);
  }
  if (!std::all_of(path.begin(), path.end(), is_path_char)) return std::nullopt;
  // A path without its closing "/" would allow that one address alone, not
  // the calls beneath it.
  if (path.size() > 1) source += std::string(path) + (path.back() == '/' ? "" : "/");
  return source;
}

std::string page_policy(std::string_view directives, const RuntimeConfig& config) {
  std::vector<std::string> sources;
  for (const auto& address : {config.webBase, config.convexUrl}) {
    auto source = connect_source(address);
    if (source && std::find(sources.begin(), sources.end(), *source) == sources.end()) {
      sources.push_back(std::move(*source));
    }
  }
  std::string policy(directives);
  policy += "; connect-src";
  if (sources.empty()) policy += " 'none'";
  for (const auto& source : sources) policy += " " + source;
  return policy;
}

std::string page_policy(const RuntimeConfig& config) {
  return page_policy(kPagePolicyDirectives, config);
}

}  // namespace brindlewick
