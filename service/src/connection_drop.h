#pragma once

// Ends the connection that carries a request without sending an answer: the peer sees the
// connection close (then reset) instead of a response. cpp-httplib gives a handler no access to
// its socket, so the socket is found among the process's descriptors by the request's two
// endpoints.
#include <string>

namespace ombrel::service::detail {

// Returns false when no socket with these endpoints exists in this process.
bool dropConnection(const std::string& localAddr, int localPort, const std::string& remoteAddr,
                    int remotePort);

}  // namespace ombrel::service::detail
