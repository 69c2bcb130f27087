#pragma once

#include <string>

namespace brindlewick {

// The system's description of errnum followed by " (os error N)", the one
// form in which every failed system call reaches the user.
std::string os_error_text(int errnum);

}  // namespace brindlewick
