// Placeholder: the module service is being written.
#include "zelq/module.h"
