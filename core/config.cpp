// Placeholder: the config service is being written.
#include "zelq/config.h"
