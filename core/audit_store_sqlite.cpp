// Placeholder: the audit_store_sqlite service is being written.
#include "zelq/audit.h"
