// Placeholder: the discovery service is being written.
#include "zelq/discovery.h"
