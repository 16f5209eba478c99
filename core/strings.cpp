// Placeholder: the strings service is being written.
#include "zelq/strings.h"
