// The module loader and the registry of module descriptors.
//
// Loading is a transaction. A record for the module exists before its file
// is opened, and the thread doing the load points at it while dlopen runs
// the module's constructor (which registers the descriptor) and while the
// module's load operation runs. Device interfaces, console entries and
// counters registered meanwhile are tied to that record, so a refusal or a failed
// load can withdraw all of them before the file is closed again.
//
// Locks: g_load_mutex serialises load and unload; the registry's own mutex
// guards the list and is never held while module code runs (a constructor or
// destructor calls back into register/unregister).
#include "zelq/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/text.h"

namespace {

struct Module {
	zelq_module_info *info = nullptr;
	std::string path;       // empty for a module linked into the program
	void *dl_handle = nullptr;
	std::string refusal;    // why its descriptor was refused, if it was
};

struct Registry {
	std::mutex mutex;
	std::vector<std::unique_ptr<Module>> modules;  // load order
};

Registry &registry()
{
	static Registry r;
	return r;
}

std::mutex g_load_mutex;

// The module whose file is being opened or whose load operation runs here.
thread_local Module *t_loading = nullptr;

class LoadingScope {
public:
	explicit LoadingScope(Module *module) : saved_(t_loading) { t_loading = module; }
	~LoadingScope() { t_loading = saved_; }
	LoadingScope(const LoadingScope &) = delete;
	LoadingScope &operator=(const LoadingScope &) = delete;

private:
	Module *saved_;
};

std::string describe(const zelq_module_info *info, const Module *loading)
{
	std::string text = "Module '";
	text += info && info->name ? info->name : "";
	text += "'";
	if (loading && !loading->path.empty())
		text += " (" + loading->path + ")";
	return text;
}

// REQUIRES: the registry's lock.
Module *find_loaded(Registry &r, std::string_view name)
{
	for (auto &module : r.modules)
		if (module->info && module->info->name && name == module->info->name)
			return module.get();
	return nullptr;
}

bool is_builtin_service(std::string_view name)
{
	const char *cursor = ZELQ_BUILTIN_SERVICES;
	size_t length = 0;
	while (const char *builtin = zelq_list_next(&cursor, &length))
		if (std::string_view(builtin, length) == name)
			return true;
	return false;
}

// REQUIRES: the registry's lock. The first required module that is missing.
std::string missing_requirement(Registry &r, const char *required)
{
	const char *cursor = required;
	size_t length = 0;
	while (const char *item = zelq_list_next(&cursor, &length)) {
		std::string_view name(item, length);
		if (!is_builtin_service(name) && !find_loaded(r, name))
			return std::string(name);
	}
	return {};
}

bool digest_matches(const zelq_module_info *info)
{
	return strnlen(info->digest, sizeof(info->digest)) == ZELQ_MODULE_DIGEST_LEN &&
		std::memcmp(info->digest, ZELQ_BUILD_DIGEST, ZELQ_MODULE_DIGEST_LEN) == 0;
}

// REQUIRES: the registry's lock. Empty when the descriptor is acceptable.
std::string refusal_reason(Registry &r, const zelq_module_info *info, const Module *loading)
{
	if (!info->name || !*info->name)
		return "it has no name";
	if (!digest_matches(info)) {
		return "it was built against another host ABI (digest " +
			std::string(info->digest, strnlen(info->digest, sizeof(info->digest))) + ", host " +
			ZELQ_BUILD_DIGEST + ")";
	}
	std::string missing = missing_requirement(r, info->required_modules);
	if (!missing.empty())
		return "it requires module '" + missing + "', which is not loaded";
	if (find_loaded(r, info->name))
		return "a module of that name is already loaded";
	if (loading && loading->info)
		return "its file already registered module '" + std::string(loading->info->name) + "'";
	return {};
}

void set_error(char **error, const std::string &text)
{
	if (error)
		*error = __zelq_strdup(text.c_str(), ZELQ_HERE);
}

bool valid_file_name(const char *name)
{
	return name && *name && !std::strchr(name, '/') && !std::strstr(name, "..");
}

// Everything the module registered goes; its descriptor is forgotten.
void withdraw(Module *module)
{
	zelq::internal::cli_unregister_module(module);
	zelq::internal::devices_unregister_module(module);
	zelq::internal::counters_unregister_module(module);
	if (module->info)
		module->info->self = nullptr;
}

// The dynamic loader's reason for its last failure on this thread.
std::string loader_error()
{
	// NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps dlerror's text per thread.
	const char *why = dlerror();
	return why ? why : "no reason given";
}

void close_file(Module *module)
{
	if (module->dl_handle && dlclose(module->dl_handle) != 0)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Closing %s failed: %s\n", module->path.c_str(),
			loader_error().c_str());
	module->dl_handle = nullptr;
}

int fail_load(std::unique_ptr<Module> module, const std::string &reason, char **error, bool log)
{
	if (log)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", reason.c_str());
	withdraw(module.get());
	close_file(module.get());
	set_error(error, reason);
	return -1;
}

int run_load_operation(zelq_module_info *info)
{
	if (!info->load)
		return 0;
	try {
		return info->load();
	} catch (...) {
		return -1;
	}
}

// Symbols of a module that asked for it become visible to later modules.
void promote_symbols(Module *module)
{
	if ((module->info->flags & ZELQ_MODFLAG_GLOBAL_SYMBOLS) &&
		!dlopen(module->path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "%s: cannot make its symbols global: %s\n",
			describe(module->info, module).c_str(), loader_error().c_str());
	}
}

int load_file(const char *dir, const char *name, char **error)
{
	std::string path = std::string(dir) + "/" + name + ".so";
	auto module = std::make_unique<Module>();
	module->path = path;
	{
		LoadingScope scope(module.get());
		module->dl_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	}
	if (!module->dl_handle)
		return fail_load(std::move(module), "Module file " + path + " cannot be opened: " + loader_error(), error,
			true);
	// Each reason is made before the call: the call's first argument takes
	// `module`, and arguments may be evaluated in any order.
	if (!module->info) {
		if (!module->refusal.empty()) {
			const std::string refusal = module->refusal;
			return fail_load(std::move(module), refusal, error, false);
		}
		return fail_load(std::move(module), "Module file " + path + " registered no module descriptor: refused",
			error, true);
	}
	int result;
	{
		LoadingScope scope(module.get());
		result = run_load_operation(module->info);
	}
	if (result != 0) {
		const std::string reason = describe(module->info, module.get()) + ": its load operation failed (" +
			std::to_string(result) + "); everything it registered is withdrawn";
		return fail_load(std::move(module), reason, error, true);
	}
	promote_symbols(module.get());
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "%s loaded\n", describe(module->info, module.get()).c_str());
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.modules.push_back(std::move(module));
	return 0;
}

std::unique_ptr<Module> take_from_registry(Module *module)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	auto it = std::find_if(r.modules.begin(), r.modules.end(), [module](const auto &m) { return m.get() == module; });
	if (it == r.modules.end())
		return nullptr;
	std::unique_ptr<Module> owned = std::move(*it);
	r.modules.erase(it);
	return owned;
}

// REQUIRES: g_load_mutex.
int unload_locked(const char *name, char **error)
{
	Module *module;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		module = find_loaded(r, name);
	}
	if (!module) {
		std::string reason = "Module '" + std::string(name) + "' is not loaded";
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", reason.c_str());
		set_error(error, reason);
		return -1;
	}
	if (const char *in_use = zelq::internal::devices_module_in_use(module)) {
		std::string reason = describe(module->info, module) + " is in use: its device interface '" + in_use +
			"' runs sensors; stop them first";
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", reason.c_str());
		set_error(error, reason);
		return -1;
	}
	const std::string described = describe(module->info, module);
	if (module->info->unload) {
		int result;
		try {
			result = module->info->unload();
		} catch (...) {
			result = -1;
		}
		if (result != 0)
			zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "%s: its unload operation returned %d\n", described.c_str(),
				result);
	}
	std::unique_ptr<Module> owned = take_from_registry(module);
	withdraw(owned.get());
	// The module's destructor unregisters a descriptor that is already gone.
	close_file(owned.get());
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "%s unloaded\n", described.c_str());
	return 0;
}

}  // namespace

namespace zelq::internal {

void *module_loading_handle() { return t_loading; }

}  // namespace zelq::internal

extern "C" {

ZELQ_API int zelq_module_register(struct zelq_module_info *info)
{
	if (!info) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Module registration without a descriptor: refused\n");
		return -1;
	}
	Module *loading = t_loading;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	std::string reason = refusal_reason(r, info, loading);
	if (!reason.empty()) {
		std::string line = describe(info, loading) + ": " + reason + ": refused";
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", line.c_str());
		if (loading && !loading->info && loading->refusal.empty())
			loading->refusal = line;
		return -1;
	}
	if (loading) {
		// The loader lists it once its load operation succeeded.
		loading->info = info;
		info->self = loading;
		return 0;
	}
	auto module = std::make_unique<Module>();
	module->info = info;
	info->self = module.get();
	r.modules.push_back(std::move(module));
	return 0;
}

ZELQ_API void zelq_module_unregister(struct zelq_module_info *info)
{
	if (!info)
		return;
	std::unique_ptr<Module> gone;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		auto it = std::find_if(r.modules.begin(), r.modules.end(), [info](const auto &m) { return m->info == info; });
		if (it != r.modules.end()) {
			gone = std::move(*it);
			r.modules.erase(it);
		}
	}
	info->self = nullptr;
	if (gone && gone->dl_handle)
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "%s unregistered while its file is open\n",
			describe(info, gone.get()).c_str());
	if (gone) {
		zelq::internal::cli_unregister_module(gone.get());
		zelq::internal::devices_unregister_module(gone.get());
		zelq::internal::counters_unregister_module(gone.get());
	}
}

ZELQ_API int zelq_module_load(const char *dir, const char *name, char **error)
{
	if (error)
		*error = nullptr;
	if (!dir || !*dir || !valid_file_name(name)) {
		std::string reason = "Module name '" + std::string(name ? name : "") + "' refused: not a plain file name";
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "%s\n", reason.c_str());
		set_error(error, reason);
		return -1;
	}
	std::lock_guard<std::mutex> load_lock(g_load_mutex);
	try {
		return load_file(dir, name, error);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Loading module '%s' failed: %s\n", name, e.what());
		set_error(error, e.what());
		return -1;
	}
}

ZELQ_API int zelq_module_unload(const char *name, char **error)
{
	if (error)
		*error = nullptr;
	if (!name)
		return -1;
	std::lock_guard<std::mutex> load_lock(g_load_mutex);
	try {
		return unload_locked(name, error);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Unloading module '%s' failed: %s\n", name, e.what());
		return -1;
	}
}

ZELQ_API void zelq_module_unload_all(void)
{
	std::lock_guard<std::mutex> load_lock(g_load_mutex);
	std::vector<std::string> names;
	{
		Registry &r = registry();
		std::lock_guard<std::mutex> lock(r.mutex);
		for (auto it = r.modules.rbegin(); it != r.modules.rend(); ++it)
			names.emplace_back((*it)->info->name);
	}
	try {
		for (const auto &name : names)
			unload_locked(name.c_str(), nullptr);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Unloading modules failed: %s\n", e.what());
	}
}

ZELQ_API void zelq_module_foreach(zelq_module_foreach_fn fn, void *arg)
{
	if (!fn)
		return;
	Registry &r = registry();
	std::lock_guard<std::mutex> lock(r.mutex);
	for (const auto &module : r.modules)
		fn(module->info, module->path.c_str(), arg);
}

}
