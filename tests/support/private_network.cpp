#include "support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"

namespace ondrel::testing {
namespace {

std::optional<std::string> missing = "this test program does not enter a private network";

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes `text` to a /proc file in one write, as the kernel wants for the id maps.
std::optional<std::string> write_proc(const char* path, const std::string& text) {
  core::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd) return os_error(std::string("open ") + path);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return os_error(std::string("write ") + path);
  }
  return std::nullopt;
}

// A user namespace in which this process keeps its own ids, and a network namespace owned by
// it: what `unshare -rn` does, without becoming root.
std::optional<std::string> unshare_as_user() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return os_error("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  if (auto e = write_proc("/proc/self/setgroups", "deny")) return e;
  if (auto e = write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return e;
  if (auto e = write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) return e;
  return std::nullopt;
}

std::optional<std::string> loopback_up() {
  core::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return os_error("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return os_error("SIOCGIFFLAGS lo");
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return os_error("SIOCSIFFLAGS lo");
  return std::nullopt;
}

}  // namespace

void enter_private_network() {
  // As root a network namespace alone (`unshare -n`); where that is refused, or as a user,
  // one inside a user namespace of our own (`unshare -rn`).
  std::optional<std::string> refused;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    if (::geteuid() == 0) refused = os_error("unshare(CLONE_NEWNET)");
    if (auto e = unshare_as_user()) {
      missing = refused ? *refused + "; " + *e : *e;
      return;
    }
  }
  missing = loopback_up();
}

std::optional<std::string> private_network_missing() { return missing; }

std::string private_network_failure_line(const std::string& why_missing) {
  return "CI=true, and no private network for the agent's port 21212: " + why_missing;
}

std::string private_network_skip_line(const std::string& why_missing) {
  return "no private network for the agent's port 21212 (" + why_missing +
         "); to run it, run as root or allow unprivileged user namespaces (sysctl "
         "kernel.unprivileged_userns_clone=1, or kernel.apparmor_restrict_unprivileged_userns=0)";
}

}  // namespace ondrel::testing
