#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "state/device_auth.h"
#include "state/made_tokens.h"
#include "state/paths.h"
#include "sync/collector.h"

namespace brindlewick {

// What signing in did about uploads, for the page: "configured" (tokens
// made and the configuration written), "ready" (nothing was missing),
// "other_endpoint" (the configuration uploads elsewhere and was left alone),
// "failed" (`message` says why; what was made before it is kept).
struct UploadSetup {
  std::string status;
  std::string message;
  std::vector<std::string> sources;  // the sources given a token now
};
Json to_json(const UploadSetup& setup);

// A token in the configuration that the app made: the source's index and
// the service's id for it.
struct OwnToken {
  std::size_t index;
  std::string id;
  bool operator==(const OwnToken&) const = default;
};

// The collector configuration to write and the sources that need a token.
struct UploadPlan {
  Json config;                     // the file's object, or a new one of the collector's sources
  std::vector<std::size_t> needs;  // indexes into config["sources"]
  std::vector<OwnToken> own;       // the tokens in it the app made for this service
  std::vector<bool> wanted;        // per source: its logs are here and it has a name
  std::string machine;             // the name uploads go under
  std::string endpoint;            // this service's /ingest
  bool other_endpoint = false;     // uploads go elsewhere: change nothing
  bool write = false;              // the file changes even without new tokens
};

// `config_text`: ~/.varnel/config.json, nullopt when there is none;
// `sources`: what `varnel sources` printed; `web_base` the service's; `made`
// the app's record of the tokens it made. A source needs a token when its
// folder exists and its token is empty; one the app did not make is never
// touched.
Result<UploadPlan> plan_uploads(const std::optional<std::string>& config_text, const Json& sources,
                                const std::string& web_base,
                                const std::vector<MadeToken>& made = {});

// The app's own tokens that `listed` (what tokens:list answered) does not
// show live, revoked or unknown to the service: emptied in the plan's
// configuration, and those of a source that wants one added to its needs.
// Answers how many were emptied.
std::size_t drop_dead_tokens(UploadPlan& plan, const Json& listed);

// After a sign-in: asks the collector for its sources, the service for a
// token for each that has none or whose token the app made and the service
// no longer holds (tokens:list, tokens:create with this machine's name), and
// writes the configuration with the service's /ingest endpoint and the
// record of the tokens made.
UploadSetup set_up_uploads(const CollectorRunner& collector, const RuntimeConfig& config,
                           const DeviceAuth& auth);

// Revokes this machine's upload tokens on the service and empties in the
// configuration those of the app's that are dead now (revoked by this call
// or before, or unknown); answers how many were revoked.
Result<std::size_t> revoke_machine_tokens(const CollectorRunner& collector,
                                          const RuntimeConfig& config, const DeviceAuth& auth);

}  // namespace brindlewick
