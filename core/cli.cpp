// Placeholder: the cli service is being written.
#include "zelq/cli.h"
