#pragma once
// Allocator settings for a process that uploads, called first thing in main().
//
// An upload allocates and frees 8 MiB buffers on several threads all the time. glibc's defaults
// hand each of them back to the kernel and fault fresh pages in for the next one (about half of
// the process's CPU time), and spread them over one arena per thread. Keeping freed buffers for
// reuse in a single arena cuts the CPU time of a send by about 40 % and its peak memory by about
// a quarter. Elsewhere this does nothing.

#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace ombrel {

inline void tuneAllocatorForUploads() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace ombrel
