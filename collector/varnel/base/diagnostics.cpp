#include "varnel/base/diagnostics.h"

namespace varnel {

namespace {
std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
}  // namespace

std::string Diagnostics::summary() const {
  std::vector<std::string> parts;
  const std::uint64_t lines = malformed_lines + non_utf8_lines;
  if (lines > 0) {
    std::string s = "skipped " + plural(lines, "line", "lines") + " (";
    if (malformed_lines) s += std::to_string(malformed_lines) + " malformed";
    if (malformed_lines && non_utf8_lines) s += ", ";
    if (non_utf8_lines) s += std::to_string(non_utf8_lines) + " not UTF-8";
    s += ")";
    if (files_with_skips) s += " in " + plural(files_with_skips, "file", "files");
    parts.push_back(s);
  }
  if (unreadable_files) parts.push_back(plural(unreadable_files, "unreadable file", "unreadable files"));
  if (unreadable_folders) parts.push_back(plural(unreadable_folders, "unreadable folder", "unreadable folders"));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  if (lines == 0 && !out.empty()) out = "skipped " + out;
  return out;
}

void Diagnostics::merge(const Diagnostics& o) {
  malformed_lines += o.malformed_lines;
  non_utf8_lines += o.non_utf8_lines;
  files_with_skips += o.files_with_skips;
  unreadable_files += o.unreadable_files;
  unreadable_folders += o.unreadable_folders;
  details.insert(details.end(), o.details.begin(), o.details.end());
  warnings.insert(warnings.end(), o.warnings.begin(), o.warnings.end());
  if (cache_problem.empty()) cache_problem = o.cache_problem;
}

}  // namespace varnel
