// Placeholder: the memory service is being written.
#include "zelq/memory.h"
