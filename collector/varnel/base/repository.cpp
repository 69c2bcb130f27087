#include "varnel/base/repository.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnel {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string clean_path(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '~')) path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.ends_with(".git")) path.remove_suffix(4);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string last_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return std::string(name);
}

std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.size() > (1u << 20)) text.resize(1u << 20);
  return text;
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string normalize_remote(std::string_view url) {
  url = trim(url);
  if (url.empty()) return {};
  if (url.starts_with("file://")) return last_name(url.substr(7));
  if (url.front() == '/' || url.starts_with("./") || url.starts_with("../")) return last_name(url);
  std::string_view host, path;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = url.substr(scheme + 3);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      authority = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      authority = authority.substr(0, colon);
    }
    host = authority;
  } else {
    // scp-like: [user@]host:path
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view before = url.substr(0, colon);
    if (before.find('/') != std::string_view::npos) return last_name(url);
    if (const auto at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
    host = before;
    path = url.substr(colon + 1);
  }
  if (host.empty()) return {};
  const std::string p = clean_path(path);
  return p.empty() ? lower(host) : lower(host) + "/" + p;
}

std::string origin_url_from_config(std::string_view text) {
  bool in_origin = false;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      std::string_view header = trim(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1));
      in_origin = false;
      const auto sp = header.find_first_of(" \t");
      if (sp == std::string_view::npos) continue;
      if (lower(header.substr(0, sp)) != "remote") continue;
      std::string_view sub = trim(header.substr(sp));
      in_origin = sub == "\"origin\"";
      if (close != std::string_view::npos) line = trim(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_origin) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(line.substr(0, eq))) != "url") continue;
    std::string_view value = trim(line.substr(eq + 1));
    std::string out;
    bool quoted = false;
    for (char c : value) {
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) break;
      out.push_back(c);
    }
    return std::string(trim(out));
  }
  return {};
}

const std::string& RepositoryResolver::resolve(const std::string& place) {
  if (auto it = known_.find(place); it != known_.end()) return it->second;
  std::string answer;
  if (place.empty()) {
    answer = "";
  } else if (place.front() != '/') {
    answer = normalize_remote(place);
    if (answer.empty()) answer = place;
  } else {
    fs::path dir = fs::path(place).lexically_normal();
    std::string top;
    std::string remote;
    for (int depth = 0; depth < 64; ++depth) {
      const fs::path dotgit = dir / ".git";
      fs::path gitdir;
      if (is_dir(dotgit)) {
        gitdir = dotgit;
      } else if (is_file(dotgit)) {
        // A worktree or submodule: ".git" names the real git folder.
        std::string text = read_small_file(dotgit);
        std::string_view line = trim(text);
        if (line.starts_with("gitdir:")) {
          fs::path target(std::string(trim(line.substr(7))));
          gitdir = target.is_absolute() ? target : dir / target;
        }
      }
      if (!gitdir.empty()) {
        top = dir.string();
        fs::path common = gitdir;
        if (std::string c = read_small_file(gitdir / "commondir"); !c.empty()) {
          fs::path cd(std::string(trim(c)));
          common = cd.is_absolute() ? cd : gitdir / cd;
        }
        remote = origin_url_from_config(read_small_file(common / "config"));
        break;
      }
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
    if (!remote.empty()) answer = normalize_remote(remote);
    if (answer.empty()) answer = last_name(top.empty() ? place : top);
  }
  return known_.emplace(place, std::move(answer)).first->second;
}

}  // namespace varnel
