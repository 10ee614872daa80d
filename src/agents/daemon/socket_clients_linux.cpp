// Which processes hold a connection to the daemon's socket, on Linux: the
// kernel's socket table (sock_diag over netlink) gives every Unix socket's
// bound name and its peer, and /proc/<pid>/fd says which process owns which
// socket. The daemon's sockets are those of its server processes named by
// the socket path (an accepted connection carries the listening socket's
// name, or the name behind a symbolic link at the path); a client is a
// socket of the family whose peer is one of them.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "agents/daemon/process_inspection.hpp"

namespace quellmar::agents {

namespace {

namespace fs = std::filesystem;

struct UnixSocketInfo {
  std::string name;        // the bound path; empty when unnamed
  std::uint32_t peer = 0;  // the peer's inode; 0 when unconnected
};

// The socket inodes a process holds, from its open files.
std::vector<std::uint32_t> socket_inodes(std::uint32_t pid) {
  std::vector<std::uint32_t> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[")) continue;
    inodes.push_back(static_cast<std::uint32_t>(std::strtoul(target.c_str() + 8, nullptr, 10)));
  }
  return inodes;
}

Result<std::unordered_map<std::uint32_t, UnixSocketInfo>> unix_socket_table() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Error{std::strerror(errno)};
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER;
  if (::send(fd, &message, sizeof(message), 0) < 0) {
    const int error = errno;
    ::close(fd);
    return Error{std::strerror(error)};
  }
  std::unordered_map<std::uint32_t, UnixSocketInfo> table;
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return Error{std::strerror(error)};
    }
    int left = static_cast<int>(received);
    // NLMSG_OK, with its comparisons of a signed length to the header's
    // unsigned one made explicit.
    const auto whole = [&left](const nlmsghdr* header) {
      return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
             header->nlmsg_len <= static_cast<unsigned>(left);
    };
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); whole(header); header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return table;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        ::close(fd);
        return Error{std::strerror(-failure->error)};
      }
      const auto* diag = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
      UnixSocketInfo info;
      int attributes_left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*diag)));
      for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(diag) + 1);
           RTA_OK(attribute, attributes_left); attribute = RTA_NEXT(attribute, attributes_left)) {
        const auto* data = static_cast<const char*>(RTA_DATA(attribute));
        const std::size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == UNIX_DIAG_NAME && size > 0 && data[0] != '\0') {
          info.name.assign(data, strnlen(data, size));
        } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(std::uint32_t)) {
          std::memcpy(&info.peer, data, sizeof(std::uint32_t));
        }
      }
      table.emplace(diag->udiag_ino, std::move(info));
    }
    if (received == 0) break;
  }
  ::close(fd);
  return table;
}

// The names a socket at `path` may have been bound with: the path, what a
// symbolic link there points to, and its canonical form.
void add_socket_names(const fs::path& path, std::set<std::string>& names) {
  std::error_code ec;
  if (!fs::is_socket(fs::status(path, ec))) return;
  names.insert(path.string());
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::read_symlink(path, ec);
    if (!ec) names.insert((target.is_absolute() ? target : path.parent_path() / target).string());
  }
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec) names.insert(resolved.string());
}

}  // namespace

awaitable<Result<std::vector<std::uint32_t>>> socket_holders(core::Runtime& runtime, std::vector<fs::path> folders) {
  auto look = [folders = std::move(folders)]() -> Result<std::vector<std::uint32_t>> {
    std::set<std::string> names;
    for (const auto& folder : folders) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) add_socket_names(entry.path(), names);
    }
    if (names.empty()) return std::vector<std::uint32_t>{};
    auto table = unix_socket_table();
    if (!table) return Error{"无法检查 Codex daemon 进程: " + table.error()};
    std::set<std::uint32_t> bound;
    for (const auto& [inode, info] : table.value()) {
      if (names.contains(info.name)) bound.insert(inode);
    }
    std::vector<std::uint32_t> holders;
    if (bound.empty()) return holders;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      for (std::uint32_t inode : socket_inodes(pid)) {
        if (bound.contains(inode)) {
          holders.push_back(pid);
          break;
        }
      }
    }
    return holders;
  };
  return runtime.run_blocking(std::move(look));
}

awaitable<Result<std::vector<std::uint32_t>>> daemon_socket_clients(core::Runtime& runtime,
                                                                    const std::vector<std::uint32_t>& daemon_ids,
                                                                    const std::vector<std::uint32_t>& family,
                                                                    const fs::path& socket_path) {
  auto look = [daemon_ids, family, socket_path]() -> Result<std::vector<std::uint32_t>> {
    // The daemon may bind elsewhere and leave a symbolic link at the path:
    // its sockets carry the name it bound.
    std::set<std::string> names = {socket_path.string()};
    std::error_code ec;
    const fs::path resolved = fs::canonical(socket_path, ec);
    if (!ec) names.insert(resolved.string());
    auto table = unix_socket_table();
    if (!table) return Error{"无法检查 Codex daemon 连接: " + table.error()};
    std::set<std::uint32_t> daemon_sockets;
    for (std::uint32_t pid : daemon_ids) {
      for (std::uint32_t inode : socket_inodes(pid)) {
        const auto found = table.value().find(inode);
        if (found != table.value().end() && names.contains(found->second.name)) daemon_sockets.insert(inode);
      }
    }
    std::vector<std::uint32_t> clients;
    for (std::uint32_t pid : family) {
      for (std::uint32_t inode : socket_inodes(pid)) {
        const auto found = table.value().find(inode);
        if (found != table.value().end() && daemon_sockets.contains(found->second.peer)) clients.push_back(pid);
      }
    }
    return clients;
  };
  return runtime.run_blocking(std::move(look));
}

}  // namespace quellmar::agents
