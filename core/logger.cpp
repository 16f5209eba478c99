// Placeholder: the logger service is being written.
#include "zelq/logger.h"
