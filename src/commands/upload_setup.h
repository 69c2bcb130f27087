#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "state/device_auth.h"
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

// The collector configuration to write and the sources that need a token.
struct UploadPlan {
  Json config;                     // the file's object, or a new one of the collector's sources
  std::vector<std::size_t> needs;  // indexes into config["sources"]
  std::string machine;             // the name uploads go under
  bool other_endpoint = false;     // uploads go elsewhere: change nothing
  bool write = false;              // the file changes even without new tokens (its endpoint)
};

// `config_text`: ~/.varnel/config.json, nullopt when there is none;
// `sources`: what `varnel sources` printed; `web_base` the service's. A
// source needs a token when its folder exists and its token is empty; one
// set by hand is never touched.
Result<UploadPlan> plan_uploads(const std::optional<std::string>& config_text, const Json& sources,
                                const std::string& web_base);

// After a sign-in: asks the collector for its sources, the service for a
// token for each that has none (tokens:create, with this machine's name),
// and writes the configuration with the service's /ingest endpoint.
UploadSetup set_up_uploads(const CollectorRunner& collector, const RuntimeConfig& config,
                           const DeviceAuth& auth);

// Revokes this machine's upload tokens on the service and empties them in
// the configuration; answers how many were revoked.
Result<std::size_t> revoke_machine_tokens(const CollectorRunner& collector,
                                          const RuntimeConfig& config, const DeviceAuth& auth);

}  // namespace brindlewick
