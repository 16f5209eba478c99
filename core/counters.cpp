// Counter blocks and the registry of named counters.
//
// A block is a fixed array of slots, one per possible counter, beside the
// host's own counts; a counter's id names its slot (low bits) and the
// registration that holds it (high bits), so counting indexes the bound block
// with no lookup, and a stale id cannot withdraw a later counter of the same
// slot. A slot freed and given to a new counter is zeroed in every live block
// first, which is why the registry knows the blocks.
//
// Locks: the registry's one mutex guards the slots and the list of blocks;
// it is taken by registration, withdrawal, block creation and release and the
// readers' copy, never by counting, and no callback runs under it. The
// device registry's lock is taken before it, never inside it.
#include "zelq/counters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"

namespace {

constexpr unsigned kSlotBits = 8;
constexpr size_t kSlots = size_t{1} << kSlotBits; // slot 0 is never handed out
constexpr unsigned kSlotMask = kSlots - 1;
constexpr unsigned kGenerationLimit = 1u << (31 - kSlotBits); // ids stay positive

// The names the host's own sensor views use (members of /api/sensors, metric
// families after "zelq_sensor_"), which a module counter would shadow.
constexpr std::string_view kHostNames[] = {"name", "interface", "id", "port", "state", "heartbeat_age_s",
	"heartbeat_age_seconds", "restarts", "documents_parsed", "xml_failures", "texts_refused", "entries_pushed",
	"multicast_groups", "multicast_group", "counters"};
constexpr std::string_view kHostLabels[] = {"sensor", "group"};

}  // namespace

struct alignas(64) zelq_thread_counters {
	std::atomic<uint64_t> xml_parsed{0};
	std::atomic<uint64_t> xml_failed{0};
	std::atomic<uint64_t> audit_pushed{0};
	std::atomic<uint64_t> refused{0};
	std::array<std::atomic<int64_t>, kSlots> values{};
};

namespace {

struct Counter {
	int id = 0; // 0 while the slot is free
	unsigned generation = 0;
	uint64_t order = 0;
	void *module = nullptr;
	std::string name, help, label, label_value, column;
	bool has_label = false, has_column = false;
	int kind = ZELQ_COUNTER_KIND_COUNTER;
};

struct Registry {
	std::mutex mutex;
	std::array<Counter, kSlots> slots{};
	std::vector<zelq_thread_counters *> blocks;
	uint64_t next_order = 0;
};

Registry &registry()
{
	static Registry r;
	return r;
}

thread_local zelq_thread_counters *bound_block = nullptr;

bool is_word(const char *text, size_t max, bool upper_too, std::string_view extra)
{
	const size_t length = strnlen(text, max + 1);
	if (length == 0 || length > max)
		return false;
	auto allowed = [&](unsigned char c) {
		return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
			(upper_too && c >= 'A' && c <= 'Z') || extra.find(static_cast<char>(c)) != std::string_view::npos;
	};
	for (size_t i = 0; i < length; ++i)
		if (!allowed(static_cast<unsigned char>(text[i])))
			return false;
	return true;
}

bool starts_with_letter(const char *text)
{
	return *text >= 'a' && *text <= 'z';
}

bool is_printable(const char *text, size_t max, bool blanks)
{
	const size_t length = strnlen(text, max + 1);
	if (length == 0 || length > max)
		return false;
	for (size_t i = 0; i < length; ++i) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		if (c < 0x20 || c > 0x7e || (!blanks && c == ' '))
			return false;
	}
	return true;
}

template <size_t N>
bool listed(const std::string_view (&list)[N], const char *text)
{
	return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

const char *name_mistake(const char *name)
{
	if (!name || !is_word(name, ZELQ_COUNTER_NAME_MAX, false, "") || !starts_with_letter(name))
		return "a name is lower-case letters, digits and '_', starting with a letter, at most 48 bytes";
	const std::string_view text(name);
	if (text.size() >= 6 && text.substr(text.size() - 6) == "_total")
		return "a name may not end in '_total'";
	if (listed(kHostNames, name))
		return "the host's sensor views use that name";
	return nullptr;
}

const char *label_mistake(const zelq_counter_def &def)
{
	if (!def.label && !def.label_value)
		return nullptr;
	if (!def.label || !def.label_value)
		return "a label needs a value and a value its label";
	if (!is_word(def.label, ZELQ_COUNTER_NAME_MAX, true, "") || !starts_with_letter(def.label))
		return "a label name is letters, digits and '_', starting with a lower-case letter";
	if (listed(kHostLabels, def.label))
		return "the host labels samples by 'sensor' and 'group' itself";
	if (!is_word(def.label_value, ZELQ_COUNTER_LABEL_VALUE_MAX, true, "-."))
		return "a label value is letters, digits, '_', '-' and '.', at most 32 bytes";
	return nullptr;
}

// Why a definition cannot be taken on its own, or null.
const char *mistake(const zelq_counter_def &def)
{
	if (const char *reason = name_mistake(def.name))
		return reason;
	if (!def.help || !is_printable(def.help, ZELQ_COUNTER_HELP_MAX, true))
		return "the help text is one line of printable text, at most 200 bytes";
	if (def.kind != ZELQ_COUNTER_KIND_COUNTER && def.kind != ZELQ_COUNTER_KIND_GAUGE)
		return "the kind is neither counter nor gauge";
	if (const char *reason = label_mistake(def))
		return reason;
	if (def.column && !is_printable(def.column, ZELQ_COUNTER_COLUMN_MAX, false))
		return "a column title is printable, without blanks, at most 16 bytes";
	return nullptr;
}

bool same_text(const std::string &held, bool has, const char *text)
{
	return has ? text && held == text : !text;
}

// REQUIRES: the registry's lock. Why `def` clashes with a registered
// counter of the same name, or null.
const char *clash(const Registry &r, const zelq_counter_def &def, void *module)
{
	for (const Counter &c : r.slots) {
		if (c.id == 0 || c.name != def.name)
			continue;
		if (c.module != module)
			return "another module registered that name";
		if (c.kind != def.kind || c.help != def.help || !same_text(c.label, c.has_label, def.label))
			return "the name is registered with another kind, help text or label";
		if (same_text(c.label_value, c.has_label, def.label_value))
			return "that name and label value are registered already";
	}
	return nullptr;
}

// REQUIRES: the registry's lock. The lowest free slot, or 0.
size_t free_slot(const Registry &r)
{
	for (size_t slot = 1; slot < kSlots; ++slot)
		if (r.slots[slot].id == 0)
			return slot;
	return 0;
}

// REQUIRES: the registry's lock. The new counter's id.
int take_slot(Registry &r, size_t slot, const zelq_counter_def &def, void *module)
{
	Counter &c = r.slots[slot];
	c.generation = c.generation + 1 < kGenerationLimit ? c.generation + 1 : 1;
	c.id = static_cast<int>((c.generation << kSlotBits) | static_cast<unsigned>(slot));
	c.order = r.next_order++;
	c.module = module;
	c.name = def.name;
	c.help = def.help;
	c.kind = def.kind;
	c.has_label = def.label != nullptr;
	c.label = def.label ? def.label : "";
	c.label_value = def.label_value ? def.label_value : "";
	c.has_column = def.column != nullptr;
	c.column = def.column ? def.column : "";
	// What an earlier counter of this slot left must not show as this one's.
	for (zelq_thread_counters *block : r.blocks)
		block->values[slot].store(0, std::memory_order_relaxed);
	return c.id;
}

// REQUIRES: the registry's lock.
Counter *find_id(Registry &r, int id)
{
	if (id <= 0)
		return nullptr;
	Counter &c = r.slots[static_cast<unsigned>(id) & kSlotMask];
	return c.id == id ? &c : nullptr;
}

// REQUIRES: the registry's lock.
void release(Counter &c)
{
	const unsigned generation = c.generation;
	c = Counter();
	c.generation = generation;
}

// REQUIRES: the registry's lock. Withdraws what `ids` hold and zeroes them.
void unregister_locked(Registry &r, int *ids, size_t count)
{
	for (size_t i = 0; i < count; ++i) {
		if (Counter *c = find_id(r, ids[i]))
			release(*c);
		ids[i] = 0;
	}
}

// REQUIRES: the registry's lock. Why `def` cannot be taken, or null with the
// slot it gets.
const char *refusal(const Registry &r, const zelq_counter_def &def, void *module, size_t &slot)
{
	if (const char *reason = mistake(def))
		return reason;
	if (const char *reason = clash(r, def, module))
		return reason;
	slot = free_slot(r);
	return slot == 0 ? "every counter slot is taken" : nullptr;
}

void log_refusal(const zelq_counter_def &def, const char *reason)
{
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Counter '%.*s%s%.*s' refused: %s; none of its table is registered\n",
		ZELQ_COUNTER_NAME_MAX, def.name ? def.name : "", def.label_value ? "/" : "",
		ZELQ_COUNTER_LABEL_VALUE_MAX, def.label_value ? def.label_value : "", reason);
}

// REQUIRES: the registry's lock. All or none.
int register_locked(Registry &r, const zelq_counter_def *defs, size_t count, int *ids, void *module)
{
	std::fill(ids, ids + count, 0);
	try {
		for (size_t i = 0; i < count; ++i) {
			size_t slot = 0;
			if (const char *reason = refusal(r, defs[i], module, slot)) {
				log_refusal(defs[i], reason);
				unregister_locked(r, ids, count);
				return -1;
			}
			ids[i] = take_slot(r, slot, defs[i], module);
		}
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Registering counters failed: %s\n", e.what());
		unregister_locked(r, ids, count);
		return -1;
	}
	return 0;
}

zelq_counter_info info_of(const Counter &c, const zelq_thread_counters *block)
{
	const size_t slot = static_cast<unsigned>(c.id) & kSlotMask;
	return zelq_counter_info{
		.id = c.id,
		.name = c.name.c_str(),
		.help = c.help.c_str(),
		.kind = c.kind,
		.label = c.has_label ? c.label.c_str() : nullptr,
		.label_value = c.has_label ? c.label_value.c_str() : nullptr,
		.column = c.has_column ? c.column.c_str() : nullptr,
		.value = block ? block->values[slot].load(std::memory_order_relaxed) : 0,
	};
}

}  // namespace

namespace zelq::internal {

void count_host(HostCount which)
{
	zelq_thread_counters *block = bound_block;
	if (!block)
		return;
	switch (which) {
	case HostCount::xml_parsed: block->xml_parsed.fetch_add(1, std::memory_order_relaxed); break;
	case HostCount::xml_failed: block->xml_failed.fetch_add(1, std::memory_order_relaxed); break;
	case HostCount::audit_pushed: block->audit_pushed.fetch_add(1, std::memory_order_relaxed); break;
	case HostCount::refused: block->refused.fetch_add(1, std::memory_order_relaxed); break;
	}
}

void counters_unregister_module(void *module)
{
	if (!module)
		return;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (Counter &c : r.slots)
		if (c.id != 0 && c.module == module)
			release(c);
}

}  // namespace zelq::internal

extern "C" {

ZELQ_API struct zelq_thread_counters *zelq_thread_counters_new(void)
{
	auto *block = new (std::nothrow) zelq_thread_counters;
	if (!block) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "No memory for a counter block\n");
		return nullptr;
	}
	Registry &r = registry();
	try {
		std::lock_guard<std::mutex> lock(r.mutex);
		r.blocks.push_back(block);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "A counter block cannot be listed: %s\n", e.what());
		delete block;
		return nullptr;
	}
	return block;
}

ZELQ_API void zelq_thread_counters_free(struct zelq_thread_counters *block)
{
	if (!block)
		return;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		std::erase(r.blocks, block);
	}
	if (bound_block == block)
		bound_block = nullptr;
	delete block;
}

ZELQ_API void zelq_thread_counters_bind(struct zelq_thread_counters *block) { bound_block = block; }

ZELQ_API struct zelq_thread_counters *zelq_thread_counters_current(void) { return bound_block; }

ZELQ_API void zelq_thread_counters_host(const struct zelq_thread_counters *block, struct zelq_host_counts *counts)
{
	if (!counts)
		return;
	*counts = {};
	if (!block)
		return;
	counts->xml_parsed = block->xml_parsed.load(std::memory_order_relaxed);
	counts->xml_failed = block->xml_failed.load(std::memory_order_relaxed);
	counts->audit_pushed = block->audit_pushed.load(std::memory_order_relaxed);
	counts->refused = block->refused.load(std::memory_order_relaxed);
}

ZELQ_API void zelq_thread_counters_refused(void)
{
	zelq::internal::count_host(zelq::internal::HostCount::refused);
}

ZELQ_API int zelq_counters_register(const struct zelq_counter_def *defs, size_t count, int *ids)
{
	if ((!defs || !ids) && count > 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Counters registered without definitions or ids: refused\n");
		return -1;
	}
	void *module = zelq::internal::module_loading_handle();
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	return register_locked(r, defs, count, ids, module);
}

ZELQ_API void zelq_counters_unregister(int *ids, size_t count)
{
	if (!ids)
		return;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	unregister_locked(r, ids, count);
}

ZELQ_API void zelq_counter_add(int id, int64_t delta)
{
	zelq_thread_counters *block = bound_block;
	if (block && id > 0)
		block->values[static_cast<unsigned>(id) & kSlotMask].fetch_add(delta, std::memory_order_relaxed);
}

ZELQ_API void zelq_counter_set(int id, int64_t value)
{
	zelq_thread_counters *block = bound_block;
	if (block && id > 0)
		block->values[static_cast<unsigned>(id) & kSlotMask].store(value, std::memory_order_relaxed);
}

ZELQ_API void zelq_counter_foreach(const char *interface, const struct zelq_thread_counters *block,
	zelq_counter_foreach_fn fn, void *arg)
{
	if (!fn)
		return;
	void *module = nullptr;
	if (interface && !zelq::internal::devices_module_of(interface, &module))
		return;
	std::vector<Counter> copy;
	std::vector<zelq_counter_info> infos;
	try {
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (const Counter &c : r.slots)
			if (c.id != 0 && (!interface || c.module == module))
				copy.push_back(c);
		std::sort(copy.begin(), copy.end(), [](const Counter &a, const Counter &b) { return a.order < b.order; });
		infos.reserve(copy.size());
		for (const Counter &c : copy)
			infos.push_back(info_of(c, block));
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Listing counters failed: %s\n", e.what());
		return;
	}
	for (const zelq_counter_info &info : infos)
		fn(&info, arg);
}

}
