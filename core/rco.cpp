// Reference-counted objects and hash containers of them.
//
// Reference-count invariants
// --------------------------
// * Every object handed out by __rco_alloc is preceded by an RcoHeader of 16
//   bytes (so the object keeps malloc's 16-byte alignment). The header holds
//   the atomic count, a magic word and the destructor.
// * The count is the number of live references. __rco_alloc returns with 1,
//   owned by the caller. Every holder owns exactly one reference and gives it
//   back exactly once.
// * The destructor runs once, on the thread whose drop takes the count from
//   1 to 0, and the memory is freed right after it. Nobody else can hold a
//   reference at that point, so no lock is needed around destruction.
// * A drop that would take the count below zero is a caller's bug: it is
//   logged at ERROR and nothing is freed, so a double drop never becomes a
//   double free.
// * A container is an rco object too. Each object linked into it holds one
//   reference owned by the container; link takes it, unlink gives it back,
//   and when the container's last reference goes its destructor gives back
//   every contained object's reference (outside any lock).
// * find takes a new reference for the caller while the container's lock is
//   held, so a concurrent unlink cannot free the object between the match and
//   the caller receiving it.
//
// Container layout
// ----------------
// The caller's bucket count decides iteration order only (bucket = hash %
// n_buckets, insertion order inside a bucket). Lookups go through an
// open-addressing table indexed by the full hash, with the hash kept beside
// each entry, so the caller's compare runs only on entries of equal hash and
// a find stays O(1) however few buckets were asked for. An entry is 16 bytes:
// object, hash and an insertion sequence number.
#include "zelq/rco.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"

namespace {

constexpr uint32_t kLiveMagic = 0x7a2c0b1eu;
constexpr uint32_t kDeadMagic = 0xdeadc0deu;

struct alignas(16) RcoHeader {
	std::atomic<int> refs;
	uint32_t magic;
	rco_destructor_fn destructor;
};
static_assert(sizeof(RcoHeader) <= 32 && sizeof(RcoHeader) % 16 == 0);

std::atomic<bool> g_refdebug{false};

RcoHeader *header_of(const void *obj)
{
	return reinterpret_cast<RcoHeader *>(const_cast<char *>(static_cast<const char *>(obj)) - sizeof(RcoHeader));
}

void *object_of(RcoHeader *hdr) { return reinterpret_cast<char *>(hdr) + sizeof(RcoHeader); }

bool tag_logged(const char *tag)
{
	return tag && *tag && g_refdebug.load(std::memory_order_relaxed) &&
		zelq::internal::host_debug_enabled(__FILE__);
}

void destroy(RcoHeader *hdr)
{
	if (hdr->destructor)
		hdr->destructor(object_of(hdr));
	hdr->magic = kDeadMagic;
	hdr->~RcoHeader();
	std::free(hdr);
}

struct Slot {
	void *obj;  // null: empty
	uint32_t hash;
	uint32_t seq;
};

// The lookup table's storage. Large tables ask for transparent huge pages:
// a find in a table of a million entries then costs one TLB miss fewer.
class SlotArray {
public:
	SlotArray() = default;
	explicit SlotArray(size_t n) : size_(n)
	{
		size_t bytes = n * sizeof(Slot);
		size_t align = bytes >= kHugePage ? kHugePage : alignof(Slot);
		void *mem = nullptr;
		if (posix_memalign(&mem, align, bytes) != 0 || !mem)
			throw std::bad_alloc();
		if (bytes >= kHugePage)
			madvise(mem, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
		std::memset(mem, 0, bytes);
		slots_.reset(static_cast<Slot *>(mem));
	}
	size_t size() const { return size_; }
	bool empty() const { return size_ == 0; }
	Slot &operator[](size_t i) { return slots_.get()[i]; }
	const Slot &operator[](size_t i) const { return slots_.get()[i]; }
	Slot *begin() { return slots_.get(); }
	Slot *end() { return slots_.get() + size_; }
	const Slot *begin() const { return slots_.get(); }
	const Slot *end() const { return slots_.get() + size_; }
	void swap(SlotArray &other) noexcept
	{
		std::swap(size_, other.size_);
		slots_.swap(other.slots_);
	}

private:
	static constexpr size_t kHugePage = size_t{2} << 20;
	struct Free {
		void operator()(Slot *p) const { std::free(p); }
	};
	size_t size_ = 0;
	std::unique_ptr<Slot, Free> slots_;
};

}  // namespace

struct rco_container {
	std::mutex mutex;
	unsigned int n_buckets = 1;
	rco_hash_fn hash = nullptr;
	rco_sort_fn sort = nullptr;
	rco_cmp_fn cmp = nullptr;
	SlotArray slots;  // size is a power of two, or 0
	size_t count = 0;
	unsigned int shift = 64;
	uint32_t next_seq = 0;

	size_t mask() const { return slots.size() - 1; }

	size_t home(uint32_t h) const
	{
		return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull) >> shift);
	}

	static uint32_t hash_value(int h) { return static_cast<uint32_t>(h) & 0x7fffffffu; }

	void place(const Slot &slot)
	{
		size_t i = home(slot.hash);
		while (slots[i].obj)
			i = (i + 1) & mask();
		slots[i] = slot;
	}

	// Walks the old table cluster by cluster, starting after an empty slot, so
	// entries of equal hash keep their probe order (first linked, first found).
	void grow(size_t new_size)
	{
		SlotArray old(new_size);
		old.swap(slots);
		unsigned int bits = 0;
		while ((size_t{1} << bits) < new_size)
			++bits;
		shift = 64 - bits;
		if (old.empty())
			return;
		size_t start = 0;
		while (start < old.size() && old[start].obj)
			++start;
		for (size_t k = 0; k < old.size(); ++k) {
			const Slot &s = old[(start + k) % old.size()];
			if (s.obj)
				place(s);
		}
	}

	void renumber()
	{
		std::vector<Slot *> live;
		live.reserve(count);
		for (Slot &s : slots)
			if (s.obj)
				live.push_back(&s);
		std::sort(live.begin(), live.end(), [](const Slot *a, const Slot *b) { return a->seq < b->seq; });
		next_seq = 0;
		for (Slot *s : live)
			s->seq = next_seq++;
	}

	void insert(void *obj, uint32_t h)
	{
		if (slots.empty() || (count + 1) * 4 > slots.size() * 3)
			grow(slots.empty() ? 16 : slots.size() * 2);
		if (next_seq == UINT32_MAX)
			renumber();
		place(Slot{obj, h, next_seq++});
		++count;
	}

	// Backward-shift deletion keeps every probe chain without holes.
	void erase_at(size_t i)
	{
		size_t hole = i;
		size_t j = i;
		for (;;) {
			j = (j + 1) & mask();
			if (!slots[j].obj)
				break;
			size_t k = home(slots[j].hash);
			bool movable = (hole <= j) ? (k <= hole || k > j) : (k <= hole && k > j);
			if (movable) {
				slots[hole] = slots[j];
				hole = j;
			}
		}
		slots[hole] = Slot{nullptr, 0, 0};
		--count;
	}

	long find_index(uint32_t h, void *arg, int flags) const
	{
		if (slots.empty())
			return -1;
		for (size_t i = home(h);; i = (i + 1) & mask()) {
			const Slot &s = slots[i];
			if (!s.obj)
				return -1;
			if (s.hash == h && (cmp(s.obj, arg, flags) & RCO_CMP_MATCH))
				return static_cast<long>(i);
		}
	}

	long find_identity(void *obj, uint32_t h) const
	{
		if (slots.empty())
			return -1;
		for (size_t i = home(h);; i = (i + 1) & mask()) {
			if (!slots[i].obj)
				break;
			if (slots[i].obj == obj)
				return static_cast<long>(i);
		}
		// The object's hash changed since it was linked: look everywhere.
		for (size_t i = 0; i < slots.size(); ++i)
			if (slots[i].obj == obj)
				return static_cast<long>(i);
		return -1;
	}
};

namespace {

void container_destroy(void *obj)
{
	auto *c = static_cast<rco_container *>(obj);
	SlotArray held;
	{
		std::lock_guard<std::mutex> lock(c->mutex);
		held.swap(c->slots);
		c->count = 0;
	}
	c->~rco_container();
	for (const Slot &s : held)
		if (s.obj)
			__rco_ref(s.obj, -1, "", __FILE__, __LINE__, __func__);
}

}  // namespace

extern "C" {

ZELQ_API void zelq_rco_set_refdebug(int enabled) { g_refdebug.store(enabled != 0, std::memory_order_relaxed); }

ZELQ_API void *__rco_alloc(size_t size, rco_destructor_fn destructor, unsigned int options, const char *tag,
	const char *file, int line, const char *func)
{
	(void)options;
	if (size > SIZE_MAX - sizeof(RcoHeader)) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Object of %zu bytes is too large\n", size);
		return nullptr;
	}
	void *mem = nullptr;
	if (posix_memalign(&mem, alignof(RcoHeader), sizeof(RcoHeader) + size) != 0 || !mem) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Out of memory allocating an object of %zu bytes\n", size);
		return nullptr;
	}
	auto *hdr = new (mem) RcoHeader;
	hdr->refs.store(1, std::memory_order_relaxed);
	hdr->magic = kLiveMagic;
	hdr->destructor = destructor;
	void *obj = object_of(hdr);
	std::memset(obj, 0, size);
	if (tag_logged(tag))
		zelq_log(ZELQ_LOG_DEBUG, file, line, func, "rco %p allocated (%zu bytes) [%s]\n", obj, size, tag);
	return obj;
}

ZELQ_API int __rco_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func)
{
	if (!obj)
		return -1;
	RcoHeader *hdr = header_of(obj);
	if (hdr->magic != kLiveMagic) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "rco %p is not a live object (reference change %d)\n", obj,
			delta);
		return -1;
	}
	int before = hdr->refs.fetch_add(delta, std::memory_order_acq_rel);
	int after = before + delta;
	if (tag_logged(tag))
		zelq_log(ZELQ_LOG_DEBUG, file, line, func, "rco %p refs %d -> %d [%s]\n", obj, before, after, tag);
	if (after < 0 || (delta > 0 && before <= 0)) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "rco %p reference count misuse: %d %+d\n", obj, before, delta);
		return before;
	}
	if (before > 0 && after == 0)
		destroy(hdr);
	return before;
}

ZELQ_API void *__rco_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func)
{
	if (obj)
		__rco_ref(obj, -1, tag, file, line, func);
	return nullptr;
}

ZELQ_API int rco_refcount(const void *obj)
{
	if (!obj)
		return -1;
	return header_of(obj)->refs.load(std::memory_order_acquire);
}

ZELQ_API struct rco_container *__rco_container_alloc_hash(unsigned int obj_options, unsigned int container_options,
	unsigned int n_buckets, rco_hash_fn hash, rco_sort_fn sort, rco_cmp_fn cmp, const char *tag, const char *file,
	int line, const char *func)
{
	(void)obj_options;
	(void)container_options;
	if (!hash || !cmp) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "A hash container needs hash and compare callbacks\n");
		return nullptr;
	}
	void *mem = __rco_alloc(sizeof(rco_container), container_destroy, 0, tag, file, line, func);
	if (!mem)
		return nullptr;
	auto *c = new (mem) rco_container;
	c->n_buckets = n_buckets ? n_buckets : 1;
	c->hash = hash;
	c->sort = sort;
	c->cmp = cmp;
	return c;
}

ZELQ_API void *__rco_find(struct rco_container *container, const void *arg, int flags, const char *tag,
	const char *file, int line, const char *func)
{
	if (!container || !arg)
		return nullptr;
	std::lock_guard<std::mutex> lock(container->mutex);
	if (container->count == 0)
		return nullptr;
	uint32_t h = rco_container::hash_value(container->hash(arg, flags));
	long i = container->find_index(h, const_cast<void *>(arg), flags);
	if (i < 0)
		return nullptr;
	void *obj = container->slots[static_cast<size_t>(i)].obj;
	__rco_ref(obj, +1, tag, file, line, func);
	return obj;
}

ZELQ_API int __rco_link(struct rco_container *container, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func)
{
	if (!container || !obj) {
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Cannot link a null object or into a null container\n");
		return -1;
	}
	std::lock_guard<std::mutex> lock(container->mutex);
	uint32_t h = rco_container::hash_value(container->hash(obj, flags & ~RCO_SEARCH_KEY));
	if (__rco_ref(obj, +1, tag, file, line, func) < 1)
		return -1;
	try {
		container->insert(obj, h);
	} catch (const std::bad_alloc &) {
		__rco_ref(obj, -1, "", file, line, func);
		zelq_log(ZELQ_LOG_ERROR, file, line, func, "Out of memory linking rco %p\n", obj);
		return -1;
	}
	return 0;
}

ZELQ_API int __rco_unlink(struct rco_container *container, void *obj, int flags, const char *tag,
	const char *file, int line, const char *func)
{
	if (!container || !obj)
		return -1;
	{
		std::lock_guard<std::mutex> lock(container->mutex);
		uint32_t h = rco_container::hash_value(container->hash(obj, flags & ~RCO_SEARCH_KEY));
		long i = container->find_identity(obj, h);
		if (i < 0)
			return -1;
		container->erase_at(static_cast<size_t>(i));
	}
	// Dropped outside the lock: the destructor may take other locks.
	__rco_ref(obj, -1, tag, file, line, func);
	return 0;
}

ZELQ_API size_t rco_container_count(struct rco_container *container)
{
	if (!container)
		return 0;
	std::lock_guard<std::mutex> lock(container->mutex);
	return container->count;
}

ZELQ_API void rco_container_foreach(struct rco_container *container, rco_foreach_fn fn, void *arg)
{
	if (!container || !fn)
		return;
	std::lock_guard<std::mutex> lock(container->mutex);
	struct Item {
		uint32_t bucket;
		uint32_t seq;
		void *obj;
	};
	std::vector<Item> items;
	try {
		items.reserve(container->count);
		for (const Slot &s : container->slots)
			if (s.obj)
				items.push_back(Item{s.hash % container->n_buckets, s.seq, s.obj});
	} catch (const std::bad_alloc &) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Out of memory walking a container\n");
		return;
	}
	rco_sort_fn sort = container->sort;
	std::sort(items.begin(), items.end(), [sort](const Item &a, const Item &b) {
		if (a.bucket != b.bucket)
			return a.bucket < b.bucket;
		if (sort) {
			int order = sort(a.obj, b.obj, RCO_SEARCH_OBJECT);
			if (order != 0)
				return order < 0;
		}
		return a.seq < b.seq;
	});
	for (const Item &item : items)
		if (fn(item.obj, arg))
			break;
}

}  // extern "C"
