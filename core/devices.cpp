// The device interface registry. Records stay their module's; the registry
// remembers which module registered each one (the module being loaded on the
// registering thread) and how many sensors use it, so a module is not
// unloaded under a running sensor.
#include "zelq/devices.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"

namespace {

struct Registration {
	const zelq_device_interface *iface;
	void *module;
	// Acquires not yet released. It is read and changed only under the registry's mutex, so a
	// plain int is enough.
	int users;
};

struct Registry {
	std::mutex mutex;
	std::vector<Registration> entries;  // registration order
};

// A static inside the function is built on first use, so a registration made while other static
// objects are still being built finds it ready.
Registry &registry()
{
	static Registry r;
	return r;
}

const char *malformed_reason(const zelq_device_interface *iface)
{
	if (!iface)
		return "no record";
	if (!iface->name || !*iface->name)
		return "no name";
	if (!iface->init || !iface->loop || !iface->stop || !iface->destroy)
		return "init, loop, stop and destroy are required";
	return nullptr;
}

// REQUIRES: the registry's lock.
Registration *find_by_name(Registry &r, const char *name)
{
	// Case is ignored, so names differing only in case count as one. The pointer returned leads
	// into the vector: it holds only under the lock and until entries are added or erased.
	for (auto &reg : r.entries)
		if (strcasecmp(reg.iface->name, name) == 0)
			return &reg;
	return nullptr;
}

// REQUIRES: the registry's lock.
Registration *find_by_record(Registry &r, const zelq_device_interface *iface)
{
	for (auto &reg : r.entries)
		if (reg.iface == iface)
			return &reg;
	return nullptr;
}

// Finding and counting share one hold of the lock, so the entry cannot be withdrawn between the
// two steps.
const zelq_device_interface *lookup(const char *name, bool acquire)
{
	if (!name)
		return nullptr;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	Registration *reg = find_by_name(r, name);
	if (!reg)
		return nullptr;
	if (acquire)
		++reg->users;
	return reg->iface;
}

}  // namespace

namespace zelq::internal {

void devices_unregister_module(void *module)
{
	// A null handle marks entries registered outside a module load; without this test they would
	// all be withdrawn.
	if (!module)
		return;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// Entries go whatever their use count; devices_module_in_use is the call that looks at it.
	std::erase_if(r.entries, [module](const Registration &reg) { return reg.module == module; });
}

// The result tells whether the name is known, not the handle: a registered interface may have a
// null one. *module is left untouched when nothing is found.
bool devices_module_of(const char *name, void **module)
{
	if (!name)
		return false;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	const Registration *reg = find_by_name(r, name);
	if (reg)
		*module = reg->module;
	return reg != nullptr;
}

const char *devices_module_in_use(void *module)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (const auto &reg : r.entries)
		if (module && reg.module == module && reg.users > 0)
			return reg.iface->name;
	return nullptr;
}

}  // namespace zelq::internal

extern "C" {

ZELQ_API int zelq_device_interface_register(const struct zelq_device_interface *iface)
{
	// Checking first ensures that every stored record has a name, which the searches compare
	// without testing it.
	if (const char *reason = malformed_reason(iface)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Device interface '%s' refused: %s\n",
			iface && iface->name ? iface->name : "", reason);
		return -1;
	}
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	if (find_by_name(r, iface->name)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Device interface '%s' refused: the name is already registered\n",
			iface->name);
		return -1;
	}
	// The pointer is stored, not a copy of the record, so the record must outlive its entry.
	r.entries.push_back({iface, zelq::internal::module_loading_handle(), 0});
	return 0;
}

ZELQ_API int zelq_device_interface_unregister(const struct zelq_device_interface *iface)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// The match is by address, so a different record bearing the same name cannot withdraw this
	// one.
	Registration *reg = find_by_record(r, iface);
	if (!reg)
		return -1;
	if (reg->users > 0)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Device interface '%s' withdrawn while %d sensor(s) use it\n",
			reg->iface->name, reg->users);
	// The pointer's distance from the start gives the index: the third entry gives 2. The warning
	// above must come first, as reg no longer refers to this entry afterwards.
	r.entries.erase(r.entries.begin() + (reg - r.entries.data()));
	return 0;
}

ZELQ_API const struct zelq_device_interface *zelq_device_interface_find(const char *name)
{
	return lookup(name, false);
}

ZELQ_API const struct zelq_device_interface *zelq_device_interface_acquire(const char *name)
{
	return lookup(name, true);
}

ZELQ_API void zelq_device_interface_release(const struct zelq_device_interface *iface)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	// A surplus release leaves the count at 0, and a record already withdrawn is ignored.
	if (Registration *reg = find_by_record(r, iface); reg && reg->users > 0)
		--reg->users;
}

ZELQ_API void zelq_device_interface_foreach(zelq_device_foreach_fn fn, void *arg)
{
	if (!fn)
		return;
	std::vector<const zelq_device_interface *> snapshot;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (const auto &reg : r.entries)
			snapshot.push_back(reg.iface);
	}
	// Called outside the lock, so fn may look interfaces up.
	for (const zelq_device_interface *iface : snapshot)
		fn(iface, arg);
}

}
