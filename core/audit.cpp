// Placeholder: the audit service is being written.
#include "zelq/audit.h"
