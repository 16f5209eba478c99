// Module descriptors registered straight from the program (no dlopen), the
// loader's refusals of bad file names, and the device interface registry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support.h"
#include "zelq/devices.h"
#include "zelq/memory.h"
#include "zelq/module.h"

namespace {

using zelq_test::LogCapture;

// Only the digest is copied into the descriptor. The name and the requirement list stay pointers,
// so their strings must outlive it; the tests pass literals. The empty braces clear the remaining
// members, which is why self and unload start out null.
zelq_module_info descriptor(const char *name, const char *digest, const char *required)
{
	zelq_module_info info{};
	info.name = name;
	info.description = "test module";
	info.flags = ZELQ_MODFLAG_LOAD_ORDER;
	// The copy is bounded by the array and ends in a NUL. A short text such as "abc" stays short,
	// which the mod_short_digest case depends on.
	std::snprintf(info.digest, sizeof(info.digest), "%s", digest);
	info.load_priority = 40;
	info.required_modules = required;
	info.support_level = 2;
	return info;
}

// The lambda captures nothing, so that it converts to a plain function pointer. The vector
// therefore travels through the void argument, and each name is copied into a string of its own.
std::vector<std::string> loaded_names()
{
	std::vector<std::string> names;
	zelq_module_foreach(
		[](const zelq_module_info *info, const char *, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->push_back(info->name);
		},
		&names);
	return names;
}

// Descriptors live in the fixture, so the registry never outlives them.
class ModuleRegistry : public ::testing::Test {
protected:
	// Runs after each test, failed ones included, and walks the descriptors in the order they were
	// made. That takes in refused ones and ones the test already unregistered, so unregistering
	// has to tolerate a descriptor that is not registered.
	void TearDown() override
	{
		for (auto &info : infos_)
			zelq_module_unregister(&info);
	}
	zelq_module_info &make(const char *name, const char *digest, const char *required)
	{
		return infos_.emplace_back(descriptor(name, digest, required));
	}
	int add(zelq_module_info &info) { return zelq_module_register(&info); }
	// A deque keeps references to its elements valid while it grows at the end. With a vector, a
	// later make() could move the descriptors and leave earlier references, such as base below,
	// dangling.
	std::deque<zelq_module_info> infos_;
};

TEST_F(ModuleRegistry, DescriptorChecks)
{
	// This one has to be registered before the table runs: one case reuses its name and another
	// lists it as a requirement.
	zelq_module_info &base = make("mod_base", ZELQ_BUILD_DIGEST, nullptr);
	ASSERT_EQ(add(base), 0);
	EXPECT_EQ(base.self != nullptr, true);

	struct Case {
		const char *name;
		const char *digest;
		const char *required;
		bool accepted;
		const char *logged;  // part of the refusal line
	};
	// The requirement "extconfig" is met although no test registers a module of that name. In
	// "extconfig,mod_absent" it is thus the second entry that fails and is named in the log.
	// Blanks around the entries of a list are ignored, and an empty list means the same as a null
	// one.
	const Case cases[] = {
		{"mod_wrong_digest", "0123456789abcdef0123456789abcdef", "extconfig", false,
			"Module 'mod_wrong_digest': it was built against another host ABI (digest "
			"0123456789abcdef0123456789abcdef, host " ZELQ_BUILD_DIGEST "): refused"},
		{"mod_short_digest", "abc", nullptr, false, "another host ABI (digest abc,"},
		{"mod_needs_missing", ZELQ_BUILD_DIGEST, "extconfig,mod_absent", false,
			"Module 'mod_needs_missing': it requires module 'mod_absent', which is not loaded: refused"},
		{"mod_base", ZELQ_BUILD_DIGEST, nullptr, false,
			"Module 'mod_base': a module of that name is already loaded: refused"},
		{"", ZELQ_BUILD_DIGEST, nullptr, false, "it has no name"},
		{"mod_extconfig", ZELQ_BUILD_DIGEST, "extconfig", true, nullptr},
		{"mod_needs_base", ZELQ_BUILD_DIGEST, " extconfig , mod_base ", true, nullptr},
		{"mod_no_requirements", ZELQ_BUILD_DIGEST, "", true, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Built anew for each case, so that the counts below cover one registration only.
		LogCapture log;
		zelq_module_info &info = make(c.name, c.digest, c.required);
		EXPECT_EQ(add(info), c.accepted ? 0 : -1);
		// The self member doubles as the sign of success: set for an accepted descriptor, still
		// null for a refused one.
		EXPECT_EQ(info.self != nullptr, c.accepted);
		if (c.logged) {
			// Exactly one refusal line is wanted, so registration has to stop at the first failed
			// check.
			EXPECT_EQ(log.count(": refused"), 1u) << log.joined();
			EXPECT_TRUE(log.contains(c.logged)) << log.joined();
		} else {
			// An accepted module logs nothing at all.
			EXPECT_EQ(log.joined(), "");
		}
	}
	// The refused descriptors leave no trace, and mod_base is listed once although a second
	// descriptor tried to take its name.
	EXPECT_EQ(loaded_names(),
		(std::vector<std::string>{"mod_base", "mod_extconfig", "mod_needs_base", "mod_no_requirements"}));
}

TEST_F(ModuleRegistry, UnregisterForgetsTheDescriptor)
{
	zelq_module_info &info = make("mod_once", ZELQ_BUILD_DIGEST, "extconfig");
	ASSERT_EQ(zelq_module_register(&info), 0);
	zelq_module_unregister(&info);
	EXPECT_EQ(info.self, nullptr);
	EXPECT_TRUE(loaded_names().empty());
	// The same descriptor can be registered again after its removal; TearDown takes it out in the
	// end.
	ASSERT_EQ(add(info), 0);  // the name is free again
}

// The unload operation takes no argument, so its calls can only be counted in a global.
int g_unload_calls = 0;
// The comma operator counts the call and then yields 0, whatever the counter holds.
int count_unload() { return ++g_unload_calls, 0; }

TEST_F(ModuleRegistry, UnloadRunsTheUnloadOperationAndFreesTheName)
{
	zelq_module_info &info = make("mod_linked", ZELQ_BUILD_DIGEST, nullptr);
	info.unload = count_unload;
	ASSERT_EQ(zelq_module_register(&info), 0);
	g_unload_calls = 0;
	// The error pointer is optional; null is passed here.
	EXPECT_EQ(zelq_module_unload("mod_linked", nullptr), 0);
	EXPECT_EQ(g_unload_calls, 1);
	EXPECT_TRUE(loaded_names().empty());

	char *error = nullptr;
	// The name is gone by now, so this fails and hands back a text that the caller must release
	// with zelq_free.
	EXPECT_EQ(zelq_module_unload("mod_linked", &error), -1);
	ASSERT_NE(error, nullptr);
	EXPECT_STREQ(error, "Module 'mod_linked' is not loaded");
	zelq_free(error);
}

TEST(ModuleLoader, RefusesNamesThatAreNotPlainFiles)
{
	zelq_test::TempDir dir;
	struct Case {
		const char *name;
		const char *error;
	};
	// The first four names fail on their form. "mod_absent" is well formed, so it gets as far as
	// the attempt to open the file.
	const Case cases[] = {
		{"../mod_sensor_cot", "not a plain file name"},
		{"sub/mod_sensor_cot", "not a plain file name"},
		{"..", "not a plain file name"},
		{"", "not a plain file name"},
		{"mod_absent", "cannot be opened"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		char *error = nullptr;
		EXPECT_EQ(zelq_module_load(dir.path().c_str(), c.name, &error), -1);
		// This must be an ASSERT, since strstr below may not be given a null pointer.
		ASSERT_NE(error, nullptr);
		EXPECT_NE(std::strstr(error, c.error), nullptr) << error;
		EXPECT_EQ(log.count(c.error), 1u);
		zelq_free(error);
	}
	LogCapture log;
	char *error = nullptr;
	EXPECT_EQ(zelq_module_load(dir.path().c_str(), "mod_absent", &error), -1);
	// The log shows the full path that was tried, with ".so" added to the module name.
	EXPECT_TRUE(log.contains(dir.file("mod_absent.so")));
	zelq_free(error);
}

int fake_init(zelq_category *, const char *, void **) { return 0; }
int fake_loop(void *, zelq_device_progress_fn, void *) { return 0; }
void fake_stop(void *) {}
void fake_destroy(void *) {}

// The result passes the registration checks when the name is set and not taken. Tests register the
// address of a local copy, so they have to unregister it before they return.
zelq_device_interface interface_named(const char *name)
{
	zelq_device_interface iface{};
	iface.kind = 1;
	iface.name = name;
	iface.init = fake_init;
	iface.loop = fake_loop;
	iface.stop = fake_stop;
	iface.destroy = fake_destroy;
	return iface;
}

TEST(DeviceRegistry, RegisterRefusesMalformedAndDuplicateRecords)
{
	zelq_device_interface cot = interface_named("CoT");
	ASSERT_EQ(zelq_device_interface_register(&cot), 0);

	zelq_device_interface same_name = interface_named("cot");
	zelq_device_interface no_name = interface_named(nullptr);
	zelq_device_interface no_loop = interface_named("NoLoop");
	no_loop.loop = nullptr;
	zelq_device_interface no_destroy = interface_named("NoDestroy");
	no_destroy.destroy = nullptr;
	// The last null is a case of its own, not an end mark: registering no record at all must be
	// refused too.
	const zelq_device_interface *refused[] = {&same_name, &no_name, &no_loop, &no_destroy, nullptr};
	for (const auto *iface : refused) {
		SCOPED_TRACE(iface && iface->name ? iface->name : "(none)");
		LogCapture log;
		EXPECT_EQ(zelq_device_interface_register(iface), -1);
		EXPECT_TRUE(log.contains("refused"));
	}

	// Lookup ignores case and returns the very record that was registered, not a copy.
	EXPECT_EQ(zelq_device_interface_find("COT"), &cot);
	EXPECT_EQ(zelq_device_interface_find("NoLoop"), nullptr);
	// Removal goes by the record, not by its name: same_name was never accepted, so this fails and
	// cot stays registered until the next line.
	EXPECT_EQ(zelq_device_interface_unregister(&same_name), -1);
	EXPECT_EQ(zelq_device_interface_unregister(&cot), 0);
	EXPECT_EQ(zelq_device_interface_find("CoT"), nullptr);
}

TEST(DeviceRegistry, AcquireReleaseAndForeach)
{
	zelq_device_interface first = interface_named("First");
	zelq_device_interface second = interface_named("Second");
	ASSERT_EQ(zelq_device_interface_register(&first), 0);
	ASSERT_EQ(zelq_device_interface_register(&second), 0);

	EXPECT_EQ(zelq_device_interface_acquire("first"), &first);
	EXPECT_EQ(zelq_device_interface_acquire("nothing"), nullptr);
	zelq_device_interface_release(&first);
	zelq_device_interface_release(&first);  // an extra release changes nothing
	zelq_device_interface_release(nullptr);

	std::vector<std::string> names;
	zelq_device_interface_foreach(
		[](const zelq_device_interface *iface, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->push_back(iface->name);
		},
		&names);
	EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
	// The surplus releases above must not get in the way of removal.
	EXPECT_EQ(zelq_device_interface_unregister(&first), 0);
	EXPECT_EQ(zelq_device_interface_unregister(&second), 0);
}

}  // namespace
