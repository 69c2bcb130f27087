#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/accounts.h"

namespace brindlewick::service {

// Asks for a password (on a terminal twice, without echo; otherwise one line
// of standard input); nullopt when none could be read or the two differ.
using PasswordReader = std::function<std::optional<std::string>(const std::string& prompt)>;

// The administrator's commands: `user add NAME`, `user passwd NAME`, `user
// remove NAME --yes`, `user list`, `device list [NAME]`, `device revoke ID`,
// `token add NAME --source SOURCE`, `token list`, `token revoke ID`. Prints to `out`, errors to `err`; returns the
// exit status (0 ok, 1 failed, 2 a command line that names no command).
int run_admin(Accounts& accounts, const std::vector<std::string>& args, const PasswordReader& read_password,
              std::ostream& out, std::ostream& err);

}  // namespace brindlewick::service
