#include "exporter/malloc_tuning.h"

#include <malloc.h>

#include <cstdlib>

namespace exporter {

// Scrape bodies and family texts run to megabytes and are made and freed all the time. glibc
// raises its mapping threshold each time such a block is freed, after which they come from the
// heap and leave holes there that small long-lived objects then pin; a fixed threshold keeps
// them in mappings of their own that go back whole when freed. Fixing it also freezes the trim
// threshold, which is then set to glibc's own default; and each arena keeps only a small pad of
// free memory at its top (the default, 128 KB, is held by every thread's arena). Called before
// any thread starts.
void KeepLargeBuffersOffTheHeap() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);  // NOLINT(concurrency-mt-unsafe)
  ::mallopt(M_TOP_PAD, 16 * 1024);          // NOLINT(concurrency-mt-unsafe)
}

// A thread's arena gives the free memory at its top back only when a large block is freed
// (malloc_trim does not reach it); after the many small frees of a YAML tree it would keep
// all of it. Freeing one such block from the thread hands it back.
void TrimThisThreadsArena() {
  constexpr size_t kLargeFree = 64 * 1024;  // glibc's threshold for trying to trim
  // volatile: the compiler may otherwise drop a block that is freed unused.
  void* volatile block = ::malloc(kLargeFree);  // NOLINT(cppcoreguidelines-no-malloc)
  ::free(block);                                // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace exporter
