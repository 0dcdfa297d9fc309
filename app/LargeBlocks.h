#pragma once

// Blocks of 256 KiB and more (a read of a flood, a long message growing as
// it arrives) are mapped on their own, never carved from the heap, and go
// back to the system as soon as they are freed. glibc otherwise raises
// that threshold to the largest block ever freed: from then on such blocks
// come from the heap, a message that grows leaves the sizes it outgrew
// behind as holes, and a flood of unfinished 1 MiB frames took the hub's
// RSS to 470 MB while the budget counted its 256 MiB (289 MB mapped apart),
// and kept it after they were cut.
void mapLargeBlocksApart();
