/*
 * Finds a connection by comparing its two endpoints with those of the process's open sockets, then
 * shuts it down. dropConnection walks the descriptor directory under /proc, which ties it to
 * Linux, and uses endpointText to turn socket addresses into comparable text. The descriptor
 * itself is not closed, so it stays with its owner.
 */
#include "http/connection_drop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace ombrel::service::detail {

// The outputs are written only on success. An IPv4-mapped address on an IPv6 socket keeps its
// "::ffff:" form, so dropConnection matches it only against text in that same form.
bool endpointText(const sockaddr_storage& addr, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) return false;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (!inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) return false;
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  host = text;
  return true;
}

bool dropConnection(const std::string& localAddr, int localPort, const std::string& remoteAddr,
                    int remotePort) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool dropped = false;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory scan
    // itself has open.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // getpeername fails on a listening socket, which has no peer, so the server's listener is
    // passed over even though it shares the local port.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    std::string lh, ph;
    int lp = 0, pp = 0;
    if (!endpointText(local, lh, lp) || !endpointText(peer, ph, pp)) continue;
    if (lp != localPort || pp != remotePort) continue;
    // An empty address argument matches any host, leaving the ports to decide. The first match
    // ends the scan.
    if ((!localAddr.empty() && lh != localAddr) || (!remoteAddr.empty() && ph != remoteAddr))
      continue;
    // Linger 0 makes the final close send a reset; the shutdown ends the exchange now, so the
    // server's own attempt to answer fails and nothing reaches the peer.
    linger off{1, 0};
    setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    shutdown(static_cast<int>(fd), SHUT_RDWR);
    dropped = true;
    break;
  }
  closedir(dir);
  return dropped;
}

}  // namespace ombrel::service::detail
