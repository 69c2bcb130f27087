#pragma once

#include <array>
#include <string_view>

namespace brindlewick {

// The assistants whose logs the collector reads, by config.json's "tool", in
// its default order. The collector's table of readers is the authority; its
// tests hold this list to it, so the app can refuse a tool before writing it.
inline constexpr std::array<std::string_view, 7> kCollectedTools = {
    "claude_code", "codex", "gemini_cli", "qwen_code", "opencode", "kimi_cli", "droid"};

}  // namespace brindlewick
