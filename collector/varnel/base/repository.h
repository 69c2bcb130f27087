#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace varnel {

// "git@github.com:Owner/Name.git", "https://user:pw@github.com/Owner/Name",
// "ssh://git@host:22/group/sub/name.git" -> "github.com/Owner/Name",
// "host/group/sub/name". Credentials and ports are dropped, the host is lower
// case. A local path gives its last folder's name; text that is no remote, "".
std::string normalize_remote(std::string_view url);

// The `url` of [remote "origin"] in a git config file's text, or "".
std::string origin_url_from_config(std::string_view config_text);

// Names the repository of a working folder or a remote: the folder's git
// repository's origin remote, normalised; else the repository's (or, outside
// one, the folder's) own name. Remembers its answers for one run.
class RepositoryResolver {
 public:
  // `place` is an absolute folder or a remote address; "" gives "".
  const std::string& resolve(const std::string& place);

 private:
  std::unordered_map<std::string, std::string> known_;
};

}  // namespace varnel
