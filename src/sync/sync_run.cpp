#include "sync/sync_run.h"

#include <exception>

#include "sync/title.h"

namespace brindlewick {

Result<std::string> sync_now(Host& host, const CollectorRunner& collector, Clock& clock) {
  auto out = collector.run("sync");
  if (!out) return out;
  try {
    refresh_menu_title(host, collector, clock);
  } catch (const std::exception&) {
    // The sync itself succeeded; a failed refresh only leaves the old title.
  }
  return out;
}

}  // namespace brindlewick
