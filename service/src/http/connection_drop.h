#pragma once

// Ends the connection that carries a request without sending an answer: the peer sees the
// connection close (then reset) instead of a response. A handler sees only the request, not its
// socket, so the socket is found among the process's descriptors by the request's two endpoints.
#include <sys/socket.h>

#include <string>

namespace ombrel::service::detail {

// Returns false when no socket with these endpoints exists in this process.
bool dropConnection(const std::string& localAddr, int localPort, const std::string& remoteAddr,
                    int remotePort);

// The numeric host and the port of an IPv4 or IPv6 address; false for other families.
bool endpointText(const sockaddr_storage& addr, std::string& host, int& port);

}  // namespace ombrel::service::detail
