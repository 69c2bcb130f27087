#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brindlewick {

// A TCP endpoint as the kernel's socket tables list it: an IPv6 address, an
// IPv4 one mapped into it (::ffff:a.b.c.d), and a port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

// The endpoint of an AF_INET or AF_INET6 socket address; nothing for others.
std::optional<TcpEndpoint> tcp_endpoint(const sockaddr_storage& address);

// In a table laid out as /proc/net/tcp or /proc/net/tcp6 are, the uid column
// of the socket whose local end is `local` and remote end `remote`. Nothing
// when no row has that pair, or when its socket is held by no process any
// more (inode 0: a closed connection lingering, listed as uid 0 whoever had it).
std::optional<uid_t> socket_owner_in_table(std::string_view table, const TcpEndpoint& local,
                                           const TcpEndpoint& remote);

// Who owns the socket at the other end of `connection`, a TCP connection on
// this machine: looked up in `proc_net`/tcp and tcp6 by the pair of ends.
// Nothing when it cannot be told; the caller then trusts nobody.
std::optional<uid_t> peer_socket_owner(int connection,
                                       const std::filesystem::path& proc_net = "/proc/net");

}  // namespace brindlewick
