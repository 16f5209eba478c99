// The stream decoder on arbitrary bytes: the input is one connection's
// stream, decoded once in a single feed and once in pieces of sizes drawn
// from the input's own hash (one byte to a few KiB), sometimes under a
// small event limit. Both must give the same events and the same end, and
// every event and every wait must keep the decoder's bounds. An XML event
// that holds a negotiation request switches the decoder to v1, as a
// listener would.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cot_stream.h"
#include "zelq/logger.h"

namespace {

struct Outcome {
	std::vector<std::string> events;   // each led by its kind
	cot_stream_status status = COT_STREAM_NONE;
	std::string reason;
};

uint64_t fnv1a(const uint8_t *data, size_t size)
{
	uint64_t hash = 14695981039346656037ull;
	for (size_t i = 0; i < size; ++i)
		hash = (hash ^ data[i]) * 1099511628211ull;
	return hash;
}

// xorshift64: the piece sizes of one chunking.
uint64_t next_random(uint64_t &state)
{
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return state;
}

void check(bool condition)
{
	if (!condition)
		__builtin_trap();
}

void take_events(cot_stream &stream, size_t limit, Outcome &outcome)
{
	cot_stream_event event {};
	while ((outcome.status = cot_stream_next(&stream, &event)) == COT_STREAM_EVENT) {
		check(event.length > 0 && event.length <= limit);
		check(event.bytes[event.length] == '\0');
		if (event.kind == COT_STREAM_XML)
			check(event.bytes[0] == '<' && event.bytes[event.length - 1] == '>');
		std::string taken(1, event.kind == COT_STREAM_TAK ? 't' : 'x');
		taken.append(event.bytes, event.length);
		if (event.kind == COT_STREAM_XML && taken.find("t-x-takp-q") != std::string::npos)
			cot_stream_use_tak(&stream);
		outcome.events.push_back(std::move(taken));
	}
	if (outcome.status == COT_STREAM_NONE)
		check(cot_stream_held(&stream) <= limit);
}

// `random` 0 feeds everything at once.
Outcome decode(const uint8_t *data, size_t size, size_t limit, uint64_t random)
{
	cot_stream stream;
	check(cot_stream_init(&stream, limit) == 0);
	Outcome outcome;
	size_t fed = 0;
	while (fed < size) {
		size_t piece = size - fed;
		if (random) {
			const uint64_t r = next_random(random);
			piece = std::min<size_t>(piece, 1 + (r >> 20) % (size_t{1} << (r % 13)));
		}
		outcome.status = cot_stream_feed(&stream, data + fed, piece);
		fed += piece;
		if (outcome.status != COT_STREAM_NONE)
			break;
		// The buffer follows what is held: a large one shrinks once its
		// bytes take a quarter of it.
		check(cot_stream_allocated(&stream) <= 4 * (cot_stream_held(&stream) + 1) + 64 * 1024);
		take_events(stream, limit, outcome);
		if (outcome.status != COT_STREAM_NONE)
			break;
	}
	if (outcome.status == COT_STREAM_NONE)
		outcome.status = cot_stream_finish(&stream);
	check(outcome.status != COT_STREAM_EVENT);
	outcome.reason = cot_stream_reason(&stream);
	check((outcome.status == COT_STREAM_NONE) == outcome.reason.empty());
	cot_stream_destroy(&stream);
	return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zelq_log_stderr(0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint64_t hash = fnv1a(data, size);
	const size_t limit = (hash & 3) == 0 ? 16 + (hash >> 2) % 1024 : COT_STREAM_DEFAULT_MAX_EVENT;
	const Outcome whole = decode(data, size, limit, 0);
	const Outcome pieces = decode(data, size, limit, hash | 1);
	check(whole.events == pieces.events);
	check(whole.status == pieces.status);
	// A limit passed is found in a single feed as soon as it is passed, so
	// only where it was found may differ between the two.
	check(whole.status == COT_STREAM_TOO_LONG || whole.reason == pieces.reason);
	return 0;
}
