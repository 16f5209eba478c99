// PostgreSQL audit backend. Not built yet: the factory hands out nothing, so
// the audit log refuses postgresql:// targets with a clear error.
#include "audit_backend.h"

namespace zelq::audit {

std::unique_ptr<Backend> make_postgres_backend(const std::string &, const zelq_audit_options &)
{
	return nullptr;
}

}  // namespace zelq::audit
