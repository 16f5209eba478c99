// A CoT sensor's sockets for one run of its loop: one epoll set holding
// its UDP socket, its TCP and TLS listeners, every stream connection and
// its link to a TAK server,
// and the bounds on them (connections in all and per source address, bytes
// held for partial events, handshake and idle times). The loop waits on
// the set, receives UDP itself, and hands everything else to serve().
//
// Ownership: the record owns its set (record->streams, made by
// cot_streams_open and freed by cot_streams_free); the set owns its
// listeners, connections and the TLS context; the UDP socket stays the
// record's. Threads: the loop's thread only.
#pragma once

#include <sys/epoll.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "cot_connection.h"
#include "cot_internal.h"
#include "cot_takserver.h"
#include "cot_tls.h"
#include "zelq_common/unique_fd.h"

namespace cot {

struct Listener : Watched {
	Listener() : Watched(Kind::kListener) {}
	zelq::UniqueFd fd;
	bool tls = false;
	uint16_t port = 0;
	bool paused = false;  // out of the poll set for want of descriptors
	int64_t resume_ms = 0;
};

}  // namespace cot

struct cot_streams {
public:
	// The set for a new run of `record`'s loop: the UDP socket when the
	// record holds one, and the listeners its settings name. Null (logged)
	// when a listener cannot be bound or its TLS context made.
	static std::unique_ptr<cot_streams> open(cot_sensor *record);

	~cot_streams();
	cot_streams(const cot_streams &) = delete;
	cot_streams &operator=(const cot_streams &) = delete;

	// Waits at most `timeout_ms` (not at all while a connection has more to
	// read) and returns what is ready: 0 on a timeout or a signal, never
	// less (a failure is logged as the loop's poll line).
	int wait(epoll_event *ready, int capacity, int timeout_ms);

	static bool is_udp(const epoll_event &event);

	// Serves one ready listener or connection.
	void serve(const epoll_event &event);

	// The end of a pass: connections that stopped short are served again,
	// those closed in it go, and once a second the time bounds are applied.
	void end_pass();

	// Closes every connection (the loop ends); the listeners stay open
	// until the set goes, as the UDP socket does.
	void end_run();

	size_t connections() const { return connections_.size(); }

private:
	explicit cot_streams(cot_sensor *record) : record_(record) {}

	int64_t now_ms() const;
	bool add_listener(cot::Listener &listener, int32_t port, bool tls);
	bool watch(int fd, cot::Watched *watched, uint32_t events);
	void accept_from(cot::Listener &listener);
	void admit(zelq::UniqueFd fd, const sockaddr_in &peer, cot::Listener &listener);
	void refuse(zelq::UniqueFd fd, const sockaddr_in &peer, const cot::Listener &listener, cot_counter counter,
		const char *why);
	// Refuses a connection while the process has no descriptor left; true
	// when one was taken and closed, so the next may be tried.
	bool out_of_descriptors(cot::Listener &listener, int error);
	void serve_connection(cot::Connection &connection, uint32_t events);
	void update_watch(cot::Connection &connection);
	void close(cot::Connection &connection, cot::CloseReason reason, const std::string &detail);
	void bound_held();
	void sweep(int64_t now);
	void set_open_gauge();
	void step_tak_server(uint32_t events, int64_t now);

	cot_sensor *record_;
	zelq::UniqueFd epoll_;
	cot::Watched udp_{cot::Watched::Kind::kUdp};
	cot::Listener tcp_;
	cot::Listener tls_;
	cot::tls::Context tls_context_;
	// A descriptor kept spare, given up for a moment to take and close a
	// connection when the process has no descriptor left.
	zelq::UniqueFd reserve_;
	int64_t descriptor_warned_ms_ = 0;
	uint64_t descriptor_unwarned_ = 0;
	std::vector<std::unique_ptr<cot::Connection>> connections_;
	// Connections that stopped short of what they could read: served again
	// at the end of the pass, and the next wait does not wait.
	std::vector<cot::Connection *> again_;
	// Closed in this pass, freed at its end (later events may name them).
	std::vector<std::unique_ptr<cot::Connection>> closed_;
	std::unordered_map<uint32_t, size_t> per_address_;
	size_t held_ = 0;
	int64_t swept_ms_ = 0;
	std::vector<char> read_buffer_;
	// The link to the TAK server (TAK_SERVER), stepped when its socket is
	// ready or its deadline passed; null without one.
	std::unique_ptr<cot::takserver::Link> tak_server_;
	cot::Watched tak_server_watch_{cot::Watched::Kind::kTakServer};
};
