/*
 * Discovery items: what a probe found out about a device.
 *
 * zelq_discovery_item_alloc hands out an rco object with one reference owned
 * by the caller (drop it with __rco_ref(item, -1, ...)). Its text fields are
 * pooled (see stringfields.h) and start as empty texts; `attrs` is a category
 * of name/value attributes owned by the item.
 *
 * Thread safety: an item is filled by one thread, then read by any.
 */
#ifndef ZELQ_DISCOVERY_H
#define ZELQ_DISCOVERY_H

#include "zelq/config.h"
#include "zelq/export.h"
#include "zelq/stringfields.h"

ZELQ_BEGIN_DECLS

struct zelq_discovery_item {
	struct zelq_string_field_mgr __field_mgr;
	struct zelq_string_field_pool *__field_pool;
	zelq_string_field kind;
	zelq_string_field model;
	zelq_string_field firmware;
	zelq_string_field serial;
	struct zelq_category *attrs;
};

/* A new item with empty texts and an empty attribute category; null on
 * failure. */
ZELQ_API struct zelq_discovery_item *zelq_discovery_item_alloc(void);

/* Host helper: appends an attribute. 0 or -1. */
ZELQ_API int zelq_discovery_item_add_attr(struct zelq_discovery_item *item, const char *name,
	const char *value);

ZELQ_END_DECLS

#endif
