// Placeholder: the xml service is being written.
#include "zelq/xml.h"
