#pragma once
// The limit on open files a service starts with: every connection holds a socket, and the part
// file or object store connection it reads or writes.
#include <cstdint>
#include <cstdio>

namespace ombrel::service {

struct OpenFileLimit {
  uint64_t soft = 0;  // in force
  uint64_t hard = 0;  // the most the soft limit may be raised to
};

// Descriptors a service bounded to `maxConnections` connections may hold at once: a socket and a
// part file or store connection for each, and a reserve for the rest (listening sockets,
// databases, logs). 0 for no bound.
uint64_t openFilesNeeded(int maxConnections);

// Raises the soft limit on open files to the hard limit, and writes one line to `log` when even
// the hard limit is below what `maxConnections` connections need. Returns the limits now in
// force.
OpenFileLimit raiseOpenFileLimit(int maxConnections, std::FILE* log = stderr);

}  // namespace ombrel::service
