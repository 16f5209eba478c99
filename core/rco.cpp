// Placeholder: the rco service is being written.
#include "zelq/rco.h"
