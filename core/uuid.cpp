// Placeholder: the uuid service is being written.
#include "zelq/uuid.h"
