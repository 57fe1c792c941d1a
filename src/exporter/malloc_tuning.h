// How the process's allocator is told to give memory back: large buffers in mappings of their
// own, and a thread's arena trimmed after a burst of short-lived allocations.
#pragma once

namespace exporter {

void KeepLargeBuffersOffTheHeap();
void TrimThisThreadsArena();

}  // namespace exporter
