// Discovery items: rco objects with pooled text fields and an attribute
// category, both freed by the item's destructor.
#include "zelq/discovery.h"

#include <cstddef>

#include "zelq/config.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

namespace {

constexpr size_t kFieldPoolSize = 128;

// The four text fields are adjacent members, initialised as one array.
static_assert(offsetof(zelq_discovery_item, serial) - offsetof(zelq_discovery_item, kind) ==
	3 * sizeof(zelq_string_field));

// Runs for half-built items too, since the failure paths of zelq_discovery_item_alloc drop their
// reference instead of freeing by hand.
void destroy_item(void *obj)
{
	auto *item = static_cast<zelq_discovery_item *>(obj);
	zelq_string_field_free_memory(&item->__field_mgr, &item->__field_pool);
	zelq_category_destroy(item->attrs);
	item->attrs = nullptr;
}

}  // namespace

extern "C" {

ZELQ_API struct zelq_discovery_item *zelq_discovery_item_alloc(void)
{
	auto *item = static_cast<zelq_discovery_item *>(
		__rco_alloc(sizeof(zelq_discovery_item), destroy_item, 0, "", ZELQ_HERE));
	if (!item)
		return nullptr;
	// Passing the address of kind with a count of 4 covers kind through serial as one array. The
	// assertion above stops the build if their distance is no longer three fields; a field added
	// after serial would need a higher count here.
	if (zelq_string_field_init(&item->__field_mgr, &item->__field_pool, kFieldPoolSize, &item->kind, 4) != 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot set up the text fields of a discovery item\n");
		__rco_ref(item, -1, "", ZELQ_HERE);
		return nullptr;
	}
	item->attrs = zelq_category_new("", "", 0);
	if (!item->attrs) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot create the attributes of a discovery item\n");
		__rco_ref(item, -1, "", ZELQ_HERE);
		return nullptr;
	}
	return item;
}

// A null value is stored as empty text, while a null item or name gives -1. No check is made here
// for an earlier attribute of the same name.
ZELQ_API int zelq_discovery_item_add_attr(struct zelq_discovery_item *item, const char *name, const char *value)
{
	if (!item || !item->attrs || !name)
		return -1;
	zelq_variable *variable = zelq_variable_new(name, value ? value : "", "");
	if (!variable)
		return -1;
	zelq_variable_append(item->attrs, variable);
	return 0;
}

}
