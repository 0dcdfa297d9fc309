#pragma once

// How many I/O threads serve the clients unless --threads says. The room's
// own thread decides and runs the window; the I/O threads read and send.
// With one or two cores a second busy thread only takes turns with the
// first, so then one serves all. Past a handful, more threads spread each
// relay over more wake-ups for little more throughput.
inline constexpr int kMaxIoThreads = 64;
inline constexpr int kDefaultIoThreadsCap = 8;

// The cores this process may run on (its affinity mask), less one for the
// room's thread, within 1 and kDefaultIoThreadsCap; 1 with 1 or 2 cores.
int defaultIoThreads();

// Chunks are read on one thread, queued on others and let go wherever the
// last queue holding them empties. With glibc's arena per thread each arena
// keeps its own high-water mark: the hundred stalled readers of the memory
// test peaked at 347 MiB over the budget's 256 with eight threads, 258 MiB
// with the one arena this asks for. Small blocks still come from each
// thread's own cache, without the arena's lock.
void useOneAllocatorArena();
