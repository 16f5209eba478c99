// Placeholder: the stringfields service is being written.
#include "zelq/stringfields.h"
