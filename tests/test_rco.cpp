// Reference-counted objects and hash containers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

namespace {

// Records the name of each object as its destructor runs, in order.
std::vector<std::string> g_deaths;

struct Named {
	char name[32];
	int value;
};

void record_death(void *obj) { g_deaths.emplace_back(static_cast<Named *>(obj)->name); }

const char *key_of(const void *obj_or_key, int flags)
{
	return (flags & RCO_SEARCH_KEY) ? static_cast<const char *>(obj_or_key)
					: static_cast<const Named *>(obj_or_key)->name;
}

int djb2_hash(const void *obj_or_key, int flags)
{
	uint32_t h = 5381;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key_of(obj_or_key, flags)); *p; ++p)
		h = (h * 33) ^ *p;
	return static_cast<int>(h & 0x7fffffff);
}

// Every object hashes alike: all entries share one probe chain.
int constant_hash(const void *, int) { return 7; }

int compare_name(void *obj, void *arg, int flags)
{
	return std::strcmp(static_cast<Named *>(obj)->name, key_of(arg, flags)) == 0 ? RCO_CMP_MATCH | RCO_CMP_STOP : 0;
}

Named *make(const char *name, int value = 0)
{
	auto *n = static_cast<Named *>(rco_alloc(sizeof(Named), record_death));
	std::snprintf(n->name, sizeof n->name, "%s", name);
	n->value = value;
	return n;
}

class RcoTest : public ::testing::Test {
protected:
	void SetUp() override { g_deaths.clear(); }

	rco_container *make_container(rco_hash_fn hash = djb2_hash, unsigned buckets = 256)
	{
		return __rco_container_alloc_hash(2, 0, buckets, hash, nullptr, compare_name, "", ZELQ_HERE);
	}
};

TEST_F(RcoTest, ObjectIsZeroedAlignedAndDestroyedOnceOnLastDrop)
{
	auto *obj = static_cast<unsigned char *>(rco_alloc(40, record_death));
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(obj) % 16, 0u);
	for (int i = 0; i < 40; ++i)
		ASSERT_EQ(obj[i], 0) << i;
	std::strcpy(reinterpret_cast<char *>(obj), "solo");

	EXPECT_EQ(rco_ref(obj, +1), 1);
	EXPECT_EQ(rco_ref(obj, -1), 2);
	EXPECT_TRUE(g_deaths.empty());
	EXPECT_EQ(rco_ref(obj, -1), 1);
	EXPECT_EQ(g_deaths, std::vector<std::string>{"solo"});
	EXPECT_EQ(rco_cleanup(nullptr), nullptr);
	EXPECT_EQ(rco_ref(nullptr, -1), -1);
}

TEST_F(RcoTest, DropBelowZeroIsLoggedAndNothingIsFreed)
{
	Named *obj = make("kept");
	zelq_test::LogCapture log(ZELQ_LOG_ERROR);
	EXPECT_EQ(rco_ref(obj, -2), 1);
	EXPECT_EQ(log.count("reference count misuse"), 1u);
	EXPECT_TRUE(g_deaths.empty());
	rco_ref(obj, +2);  // mend the count (logged again) so the object can go
	rco_ref(obj, -1);
	EXPECT_EQ(g_deaths, std::vector<std::string>{"kept"});
}

TEST_F(RcoTest, ConcurrentRefAndUnrefKeepTheCount)
{
	Named *obj = make("shared");
	constexpr int kThreads = 4;
	constexpr int kRounds = 20000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t)
		threads.emplace_back([obj] {
			for (int i = 0; i < kRounds; ++i) {
				rco_ref(obj, +1);
				rco_ref(obj, -1);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(rco_refcount(obj), 1);
	EXPECT_TRUE(g_deaths.empty());
	rco_ref(obj, -1);
	EXPECT_EQ(g_deaths.size(), 1u);
}

TEST_F(RcoTest, FindByKeyAndByObjectReturnsANewReference)
{
	rco_container *c = make_container();
	Named *alpha = make("alpha", 1);
	ASSERT_EQ(__rco_link(c, alpha, 0, "", ZELQ_HERE), 0);
	EXPECT_EQ(rco_refcount(alpha), 2);

	struct Case {
		const char *what;
		const void *arg;
		int flags;
		bool found;
	} cases[] = {
		{"bare key", "alpha", RCO_SEARCH_KEY, true},
		{"absent key", "beta", RCO_SEARCH_KEY, false},
		{"object", alpha, RCO_SEARCH_OBJECT, true},
	};
	for (const auto &tc : cases) {
		SCOPED_TRACE(tc.what);
		auto *got = static_cast<Named *>(__rco_find(c, tc.arg, tc.flags, "", ZELQ_HERE));
		EXPECT_EQ(got != nullptr, tc.found);
		if (got) {
			EXPECT_EQ(got, alpha);
			EXPECT_EQ(rco_refcount(alpha), 3);
			rco_ref(got, -1);
		}
	}
	rco_ref(alpha, -1);
	rco_ref(c, -1);
	EXPECT_EQ(g_deaths, std::vector<std::string>{"alpha"});
}

TEST_F(RcoTest, ContainerReleasesEveryObjectItHolds)
{
	rco_container *c = make_container();
	constexpr int kCount = 500;
	for (int i = 0; i < kCount; ++i) {
		Named *n = make(("obj-" + std::to_string(i)).c_str());
		ASSERT_EQ(__rco_link(c, n, 0, "", ZELQ_HERE), 0);
		rco_ref(n, -1);  // only the container holds it now
	}
	EXPECT_EQ(rco_container_count(c), static_cast<size_t>(kCount));
	EXPECT_TRUE(g_deaths.empty());

	// A caller's reference outlives the container.
	auto *kept = static_cast<Named *>(__rco_find(c, "obj-42", RCO_SEARCH_KEY, "", ZELQ_HERE));
	ASSERT_NE(kept, nullptr);
	rco_ref(c, -1);
	EXPECT_EQ(g_deaths.size(), static_cast<size_t>(kCount - 1));
	rco_ref(kept, -1);
	EXPECT_EQ(g_deaths.size(), static_cast<size_t>(kCount));
}

TEST_F(RcoTest, UnlinkDropsOnlyTheContainersReference)
{
	for (rco_hash_fn hash : {djb2_hash, constant_hash}) {
		SCOPED_TRACE(hash == djb2_hash ? "distinct hashes" : "one shared hash");
		g_deaths.clear();
		rco_container *c = make_container(hash);
		std::vector<Named *> objs;
		for (int i = 0; i < 40; ++i) {
			objs.push_back(make(zelq_test::concat({"u", std::to_string(i)}).c_str()));
			ASSERT_EQ(__rco_link(c, objs.back(), 0, "", ZELQ_HERE), 0);
		}
		// Unlinking from the middle of a probe chain must keep the rest findable.
		for (size_t i = 0; i < 40; i += 3)
			EXPECT_EQ(__rco_unlink(c, objs[i], 0, "", ZELQ_HERE), 0);
		EXPECT_EQ(__rco_unlink(c, objs[0], 0, "", ZELQ_HERE), -1);
		for (size_t i = 0; i < 40; ++i) {
			auto *got = static_cast<Named *>(__rco_find(c, objs[i]->name, RCO_SEARCH_KEY, "", ZELQ_HERE));
			EXPECT_EQ(got, i % 3 == 0 ? nullptr : objs[i]) << objs[i]->name;
			rco_cleanup(got);
		}
		EXPECT_TRUE(g_deaths.empty());
		for (Named *n : objs)
			rco_ref(n, -1);
		EXPECT_EQ(g_deaths.size(), 14u);  // the unlinked ones
		rco_ref(c, -1);
		EXPECT_EQ(g_deaths.size(), 40u);
	}
}

TEST_F(RcoTest, EqualKeysFindTheFirstLinked)
{
	rco_container *c = make_container(constant_hash);
	Named *first = make("twin", 1);
	Named *second = make("twin", 2);
	__rco_link(c, first, 0, "", ZELQ_HERE);
	__rco_link(c, second, 0, "", ZELQ_HERE);
	// Growing the table (many more entries) must not reorder the twins.
	for (int i = 0; i < 100; ++i) {
		Named *n = make(zelq_test::concat({"x", std::to_string(i)}).c_str());
		__rco_link(c, n, 0, "", ZELQ_HERE);
		rco_ref(n, -1);
	}
	auto *got = static_cast<Named *>(__rco_find(c, "twin", RCO_SEARCH_KEY, "", ZELQ_HERE));
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->value, 1);
	rco_ref(got, -1);
	rco_ref(first, -1);
	rco_ref(second, -1);
	rco_ref(c, -1);
}

TEST_F(RcoTest, ForeachWalksBucketByBucketInLinkOrder)
{
	rco_container *c = make_container(djb2_hash, 4);
	const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
	for (const char *name : names) {
		Named *n = make(name);
		__rco_link(c, n, 0, "", ZELQ_HERE);
		rco_ref(n, -1);
	}
	std::vector<std::string> expected;
	for (int bucket = 0; bucket < 4; ++bucket)
		for (const char *name : names)
			if (djb2_hash(name, RCO_SEARCH_KEY) % 4 == bucket)
				expected.emplace_back(name);
	std::vector<std::string> seen;
	rco_container_foreach(
		c,
		[](void *obj, void *arg) {
			static_cast<std::vector<std::string> *>(arg)->emplace_back(static_cast<Named *>(obj)->name);
			return 0;
		},
		&seen);
	EXPECT_EQ(seen, expected);
	rco_ref(c, -1);
}

TEST_F(RcoTest, TaggedOperationsAreLoggedWithRefdebug)
{
	zelq_test::ScopedDebug debug(10);
	zelq_test::LogCapture log;
	zelq_rco_set_refdebug(1);
	Named *obj = make("tagged");
	__rco_ref(obj, +1, "keep for the test", ZELQ_HERE);
	__rco_ref(obj, -1, "", ZELQ_HERE);
	zelq_rco_set_refdebug(0);
	__rco_ref(obj, -1, "after refdebug off", ZELQ_HERE);
	EXPECT_EQ(log.count("keep for the test"), 1u);
	EXPECT_EQ(log.count("after refdebug off"), 0u);
	EXPECT_EQ(log.count("refs "), 1u);  // the untagged drop stays quiet
	EXPECT_TRUE(log.contains("test_rco.cpp:"));
}

}  // namespace
