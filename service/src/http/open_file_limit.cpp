/*
 * Works out how many descriptors a number of connections needs and lifts the process's soft limit
 * to its hard one, with a warning when even that falls short.
 */
#include "http/open_file_limit.h"

#include <sys/resource.h>

namespace ombrel::service {

namespace {

constexpr uint64_t kReserve = 64;

}  // namespace

uint64_t openFilesNeeded(int maxConnections) {
  if (maxConnections <= 0) return 0;
  // 100 connections give 2 * 100 + 64 = 264. The cast comes before the multiplication, so a large
  // int cannot overflow.
  return 2 * static_cast<uint64_t>(maxConnections) + kReserve;
}

OpenFileLimit raiseOpenFileLimit(int maxConnections, std::FILE* log) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The local copy changes only when the call succeeded, so after a refusal the old soft limit
    // is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const uint64_t needed = openFilesNeeded(maxConnections);
  if (log && limit.rlim_max != RLIM_INFINITY && needed > limit.rlim_max)
    std::fprintf(log,
                 "ombrel-service: the open-file limit is %llu, below the %llu that %d connections "
                 "need (--max-connections); raise the hard limit (ulimit -Hn, LimitNOFILE=) or "
                 "lower --max-connections\n",
                 static_cast<unsigned long long>(limit.rlim_max),
                 static_cast<unsigned long long>(needed), maxConnections);
  return {static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

}  // namespace ombrel::service
