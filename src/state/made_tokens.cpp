#include "state/made_tokens.h"

#include "base/file_io.h"
#include "base/json.h"
#include "base/sha256.h"
#include "state/paths.h"

namespace brindlewick {

std::string token_digest(const std::string& token) { return sha256_hex(token); }

std::vector<MadeToken> load_made_tokens() {
  auto path = made_tokens_file_path();
  if (!path) return {};
  auto text = read_text_file(*path);
  if (!text) return {};
  auto value = parse_strict(*text);
  if (!value || !value->is_object() || !value->contains("tokens") || !(*value)["tokens"].is_array())
    return {};
  std::vector<MadeToken> out;
  for (const Json& t : (*value)["tokens"]) {
    if (!t.is_object()) return {};
    auto id = decode_string(t.value("id", Json()));
    auto endpoint = decode_string(t.value("endpoint", Json()));
    auto digest = decode_string(t.value("sha256", Json()));
    if (!id || !endpoint || !digest) return {};
    out.push_back(MadeToken{std::move(*id), std::move(*endpoint), std::move(*digest)});
  }
  return out;
}

Status save_made_tokens(const std::vector<MadeToken>& tokens) {
  auto path = made_tokens_file_path();
  if (!path) return error_of(path);
  Json list = Json::array();
  for (const MadeToken& t : tokens)
    list.push_back(Json{{"id", t.id}, {"endpoint", t.endpoint}, {"sha256", t.sha256}});
  return write_file_atomic(*path, to_compact(Json{{"tokens", list}}) + "\n", FileMode::kPrivate);
}

}  // namespace brindlewick
