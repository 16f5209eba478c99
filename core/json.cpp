// Placeholder: the json service is being written.
#include "zelq/json.h"
