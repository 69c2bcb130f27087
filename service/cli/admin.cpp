#include "cli/admin.h"

#include <ctime>

#include "base/text.h"

namespace brindlewick::service {
namespace {

std::string when(std::int64_t ms) {
  if (ms <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M UTC", &tm);
  return out;
}

std::optional<std::int64_t> parse_id(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoll(s);
}

}  // namespace

int run_admin(Accounts& accounts, const std::vector<std::string>& args, const PasswordReader& read_password,
              std::ostream& out, std::ostream& err) {
  Store& store = accounts.store();
  auto failed = [&](const std::string& text) {
    err << "brindlewick-service: " << text << "\n";
    return 1;
  };
  auto usage = [&](const std::string& text) {
    err << "brindlewick-service: " << text << " (see --help)\n";
    return 2;
  };
  const auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    std::size_t i = 0;
    for (const char* w : words)
      if (args[i++] != w) return false;
    return true;
  };

  if (is({"user", "add"}) && args.size() == 3) {
    const std::string& name = args[2];
    if (auto ok = Accounts::check_name(name); !ok) return failed(ok.error());
    auto password = read_password("Password for " + name + ": ");
    if (!password) return failed("no password given");
    auto id = accounts.add_user(name, *password);
    if (!id) return failed(id.error());
    out << "added user " << name << "\n";
    return 0;
  }
  if (is({"user", "passwd"}) && args.size() == 3) {
    const std::string& name = args[2];
    auto user = store.user_by_name(name);
    if (!user) return failed(user.error());
    if (!*user) return failed("no user " + name);
    auto password = read_password("New password for " + name + ": ");
    if (!password) return failed("no password given");
    if (auto set = accounts.set_password(name, *password); !set) return failed(set.error());
    out << "changed the password of " << name << "; its browsers are signed out\n";
    return 0;
  }
  if (is({"user", "remove"}) && (args.size() == 3 || (args.size() == 4 && args[3] == "--yes"))) {
    const std::string& name = args[2];
    auto user = store.user_by_name(name);
    if (!user) return failed(user.error());
    if (!*user) return failed("no user " + name);
    if (args.size() == 3)
      return failed("this removes " + name +
                    " with its devices, tokens and usage, and cannot be undone; add --yes to do so");
    auto removed = store.remove_user((*user)->id);
    if (!removed) return failed(removed.error());
    if (!*removed) return failed("no user " + name);
    out << "removed user " << name << " with its devices, tokens and usage\n";
    return 0;
  }
  if (is({"user", "list"}) && args.size() == 2) {
    auto users = store.users();
    if (!users) return failed(users.error());
    for (const auto& u : *users) out << escape_controls(u.name) << "\tcreated " << when(u.created_ms) << "\n";
    return 0;
  }
  if (is({"device", "list"}) && args.size() <= 3) {
    std::optional<std::int64_t> user_id;
    if (args.size() == 3) {
      auto user = store.user_by_name(args[2]);
      if (!user) return failed(user.error());
      if (!*user) return failed("no user " + quote_input(args[2]));
      user_id = (*user)->id;
    }
    auto devices = store.devices(user_id);
    if (!devices) return failed(devices.error());
    const std::int64_t used_since = accounts.devices_used_since();
    out << "ID\tUSER\tSTATUS\tSIGNED IN\tLAST USED\tFROM\n";
    for (const auto& [d, user] : *devices)
      out << d.id << "\t" << escape_controls(user) << "\t"
          << (d.revoked                     ? "revoked"
              : d.last_used_ms < used_since ? "idle"
                                            : "active")
          << "\t" << when(d.created_ms) << "\t" << when(d.last_used_ms) << "\t" << escape_controls(d.label) << "\n";
    return 0;
  }
  if (is({"device", "revoke"}) && args.size() == 3) {
    auto id = parse_id(args[2]);
    if (!id) return usage("a device id is a number (see device list)");
    auto revoked = store.revoke_session(*id);
    if (!revoked) return failed(revoked.error());
    if (!*revoked) return failed("no device " + quote_input(args[2]));
    out << "revoked device " << *id << "; it is signed out at its next request\n";
    return 0;
  }
  if (is({"token", "add"}) && args.size() == 5 && args[3] == "--source") {
    auto token = accounts.add_upload_token(args[2], args[4]);
    if (!token) return failed(token.error());
    out << *token << "\n";
    return 0;
  }
  if (is({"token", "list"}) && args.size() == 2) {
    auto tokens = store.upload_tokens();
    if (!tokens) return failed(tokens.error());
    // MACHINE: the machine a user made the token for; "-" for the admin's own.
    out << "ID\tUSER\tSOURCE\tSTATUS\tCREATED\tMACHINE\n";
    for (const auto& t : *tokens)
      out << t.id << "\t" << escape_controls(t.user_name) << "\t" << escape_controls(t.source) << "\t"
          << (t.revoked ? "revoked" : "active") << "\t" << when(t.created_ms) << "\t"
          << (t.machine.empty() ? "-" : escape_controls(t.machine)) << "\n";
    return 0;
  }
  if (is({"token", "revoke"}) && args.size() == 3) {
    auto id = parse_id(args[2]);
    if (!id) return usage("a token id is a number (see token list)");
    auto revoked = store.revoke_upload_token(*id);
    if (!revoked) return failed(revoked.error());
    if (!*revoked) return failed("no active token " + quote_input(args[2]));
    out << "revoked token " << *id << "\n";
    return 0;
  }
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  return usage("unknown command: " + quote_input(line));
}

}  // namespace brindlewick::service
