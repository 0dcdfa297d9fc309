// One header, as a source of the room this probe links would include it.
#include PROBE_HEADER
