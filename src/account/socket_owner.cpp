/*
 * Works out which local user holds the far end of a TCP connection by searching the kernel's
 * socket tables. The connection's socket addresses and the hexadecimal fields of a table row are
 * both turned into the same 16-byte address and port, so rows are matched by plain equality. The
 * row whose ends mirror ours then gives the uid. An address or number that cannot be read leads to
 * no answer rather than a guessed uid.
 */
#include "account/socket_owner.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brindlewick {
namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  // The whole text must be one number that fits T. from_chars stops at a stray character and still
  // reports success, so the end is checked as well.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" or 32 hex digits, a colon and the port. Each group of eight
// digits is one 32-bit word of the address as it lies in memory, printed as a
// native integer; the port is a plain number.
std::optional<TcpEndpoint> parse_table_endpoint(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = field.substr(0, colon), port_text = field.substr(colon + 1);
  // Exact lengths keep each eight-digit slice below whole, and four hex digits cannot exceed
  // 65535.
  if ((address.size() != 8 && address.size() != 32) || port_text.size() != 4) return std::nullopt;
  TcpEndpoint end;
  const std::size_t words = address.size() / 8;
  std::uint8_t* out = end.address.data();
  if (words == 1) {  // IPv4, mapped
    out[10] = 0xff;
    out[11] = 0xff;
    out += 12;
  }
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = parse_number<std::uint32_t>(address.substr(i * 8, 8), 16);
    if (!word) return std::nullopt;
    // Copying the word as it stands restores the address bytes without a swap: on a little-endian
    // machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(out + i * 4, &*word, 4);
  }
  const auto port = parse_number<std::uint16_t>(port_text, 16);
  if (!port) return std::nullopt;
  end.port = *port;
  return end;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads until the stream ends instead of asking for a size first, since files under /proc report a
// size of 0.
std::optional<std::string> read_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<TcpEndpoint> tcp_endpoint(const sockaddr_storage& address) {
  TcpEndpoint end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.address[10] = end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
    return end;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = ntohs(v6.sin6_port);
    return end;
  }
  return std::nullopt;
}

std::optional<uid_t> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                           const TcpEndpoint& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    const auto words = words_of(line);
    // Counted from 0, the uid is word 7 and the inode word 9, so a shorter line cannot be used.
    if (words.size() < 10) continue;
    // The heading line gets this far, but its "local_address" has no colon and parses to nothing,
    // which never equals an endpoint.
    if (parse_table_endpoint(words[1]) != local || parse_table_endpoint(words[2]) != remote)
      continue;
    const auto uid = parse_number<std::uint32_t>(words[7], 10);
    const auto inode = parse_number<std::uint64_t>(words[9], 10);
    if (!uid || !inode || *inode == 0) return std::nullopt;
    return static_cast<uid_t>(*uid);
  }
  return std::nullopt;
}

std::optional<uid_t> peer_socket_owner(int connection, const std::filesystem::path& proc_net) {
  sockaddr_storage ours{}, theirs{};
  socklen_t ours_len = sizeof ours, theirs_len = sizeof theirs;
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0) {
    return std::nullopt;
  }
  const auto local = tcp_endpoint(ours), peer = tcp_endpoint(theirs);
  if (!local || !peer) return std::nullopt;
  // The peer's socket is listed with its ends the other way round from ours;
  // an IPv6 socket talking to an IPv4 address is in tcp6, mapped.
  for (const char* name : {"tcp", "tcp6"}) {
    const auto table = read_table(proc_net / name);
    if (!table) continue;
    // The peer's end goes first: with us on port 8080 and the peer on 50000, the wanted row runs
    // from 50000 to 8080. The opposite order would find our own socket and report our own uid.
    if (auto owner = socket_owner_in_table(*table, *peer, *local)) return owner;
  }
  return std::nullopt;
}

}  // namespace brindlewick
