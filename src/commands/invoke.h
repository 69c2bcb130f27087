#pragma once

#include <iosfwd>
#include <span>
#include <string>

#include "sync/collector.h"

namespace brindlewick {

// `brindlewick invoke <command> [<args-json>]`: one command through the same
// dispatcher the panel uses, without a window. Prints the success value as
// compact JSON on `out` (exit 0) or the error text as a JSON string (exit 1);
// host effects go to `err` as "title: ...", "event: <name> <json>",
// "exit: <code>". Usage errors exit 2.
int run_invoke(std::span<const std::string> args, std::ostream& out, std::ostream& err,
               const CollectorRunner& collector = {});

}  // namespace brindlewick
