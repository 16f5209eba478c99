// Placeholder: the devices service is being written.
#include "zelq/devices.h"
