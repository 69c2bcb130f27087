#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/app_context.h"

namespace brindlewick {

// Answers one call: a JSON success value, or an error text. Called exactly once
// per call, on the calling thread for synchronous commands and unknown names,
// on a pool thread for asynchronous ones. It may own what the answer needs.
using Reply = std::move_only_function<void(Result<Json>)>;

// The page's named commands.
class Dispatcher {
 public:
  explicit Dispatcher(AppContext& context) : ctx_(context) {}

  // Runs `name` with the arguments object `args`. A name that no command has
  // exactly is answered with command_not_found(name), and false returned.
  bool dispatch(std::string_view name, const Json& args, Reply reply);

 private:
  AppContext& ctx_;
};

std::string command_not_found(std::string_view name);

// Whole milliseconds since the epoch of the collector state file's last
// change; null without a home folder, without the file, or before the epoch.
Json last_sync_at();

}  // namespace brindlewick
