// Placeholder: the CoT sensor module is being written.
#include "zelq/module.h"
