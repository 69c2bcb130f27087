// The collector's ~/.varnel/config.json, which the panel writes but anyone
// may edit by hand.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varnel/base/diagnostics.h"
#include "varnel/logs/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/fuzz";
  varnel::Diagnostics diag;
  const auto config = varnel::parse_config(text, home, diag);
  if (!config) return 0;
  // The parser would stop at a NUL and take what precedes it for the whole.
  if (text.find('\0') != std::string_view::npos) std::abort();
  for (const auto& source : config->sources) {
    // Folders are compared as text: each has exactly one spelling.
    if (!source.root.is_absolute() || varnel::normal_folder(source.root) != source.root) std::abort();
  }
  return 0;
}
