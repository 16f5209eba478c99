// The read-only HTTP listener. Requests are served by libmicrohttpd's own
// threads, never a sensor's; every read goes through the audit store's read
// side, so a slow client cannot hold up the writer.
#include "http_server.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string_view>

#include <microhttpd.h>

#include "http_api.h"
#include "http_gate.h"
#include "http_headers.h"
#include "http_listen.h"
#include "status_page.h"
#include "zelq/logger.h"

namespace zelq::host {
namespace {

// Two pool threads serve all connections, so the request code below can run on both at once.
constexpr unsigned kThreads = 2;
// An upper bound only; connection_limit() goes lower where the descriptor limit is small.
constexpr unsigned kConnectionLimit = 2048;
// Descriptors kept free of HTTP connections for sensors, the store and the
// control socket.
constexpr rlim_t kReservedDescriptors = 256;
// A client that stops reading a reply is let go after this long.
constexpr unsigned kConnectionTimeoutS = 10;

constexpr const char *kJson = kJsonContentType;

bool debug_enabled()
{
	return ZELQ_DEBUG_ENABLED("zelq");
}

void log_library_message(void *, const char *fmt, va_list ap)
{
	// Checked before formatting, so with debug off a library message costs only this test. With it
	// on, text beyond 511 characters is cut.
	if (!debug_enabled())
		return;
	char text[512];
	std::vsnprintf(text, sizeof text, fmt, ap);
	zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, __func__, "HTTP: %s", text);
}

// An answer on its way from route() to send(). A non-empty `fixed` wins over `owned`. The views do
// not own their text: `content_type` must last until send() returns, and `fixed` until the
// response has gone out, because it is served without a copy.
struct Reply {
	unsigned status = 200;
	std::string_view content_type;
	std::string owned;          // the body, when built for this request
	std::string_view fixed;     // or a static one
	bool allow_header = false;  // a 405 names the methods served
};

Reply json_reply(Body body)
{
	Reply reply;
	reply.status = body.status;
	reply.content_type = kJson;
	reply.owned = std::move(body.text);
	return reply;
}

Reply error_reply(unsigned status, const std::string &message)
{
	return json_reply(error_json(status, message));
}

const char *query(MHD_Connection *connection, const char *name)
{
	return MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
}

// A query number: absent gives `fallback`; present but not a plain
// non-negative integer gives nothing.
std::optional<int64_t> query_number(MHD_Connection *connection, const char *name, int64_t fallback)
{
	const char *text = query(connection, name);
	return text ? parse_query_number(text) : std::optional<int64_t>(fallback);
}

Reply events_reply(MHD_Connection *connection)
{
	// `latest` decides alone: when it is present, `since` and `limit` are not looked at. The
	// fallback passed here is never used, as the argument is known to exist.
	if (query(connection, "latest")) {
		const auto latest = query_number(connection, "latest", 0);
		if (!latest || *latest < 1)
			return error_reply(400, "latest must be a whole number of at least 1");
		// Too large a number is cut, not refused, and the cut comes before the cast to size_t.
		return json_reply(events_latest_json(static_cast<size_t>(std::min<int64_t>(*latest, kEventsMaxLimit))));
	}
	const auto since = query_number(connection, "since", 0);
	if (!since)
		return error_reply(400, "since must be a non-negative whole number (an event id)");
	const auto limit = query_number(connection, "limit", kEventsDefaultLimit);
	if (!limit || *limit < 1)
		return error_reply(400, "limit must be a whole number of at least 1");
	return json_reply(events_since_json(*since, static_cast<size_t>(std::min<int64_t>(*limit, kEventsMaxLimit))));
}

// A number of `name` cut to `max`: absent gives `fallback`; present but not
// a whole number of at least 1 gives nothing.
std::optional<size_t> query_limit(MHD_Connection *connection, const char *name, size_t fallback, size_t max)
{
	// With a max of 100, 500 gives 100 while 0 gives nothing.
	const auto value = query_number(connection, name, static_cast<int64_t>(fallback));
	if (!value || *value < 1)
		return std::nullopt;
	return static_cast<size_t>(std::min<int64_t>(*value, static_cast<int64_t>(max)));
}

int64_t wall_clock_us()
{
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	// 12 s and 3456789 ns give 12003456; the division drops what is below a microsecond.
	return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// "/api/tracks/<correlation>/history" and its ".geojson": the correlation,
// or nothing for any other path.
struct HistoryPath {
	std::string correlation;
	bool geojson;
};

std::optional<HistoryPath> history_path(std::string_view url)
{
	constexpr std::string_view prefix = "/api/tracks/";
	if (url.substr(0, prefix.size()) != prefix)
		return std::nullopt;
	url.remove_prefix(prefix.size());
	// For "/api/tracks/ab/history.geojson" the text is now "ab/history.geojson" and the slash is
	// at 2; what follows from the slash on must match one of the two names exactly.
	const size_t slash = url.find('/');
	// A correlation is at most 255 bytes, as the store keys tracks.
	if (slash == 0 || slash == std::string_view::npos || slash > 255)
		return std::nullopt;
	const std::string_view rest = url.substr(slash);
	if (rest != "/history" && rest != "/history.geojson")
		return std::nullopt;
	return HistoryPath{std::string(url.substr(0, slash)), rest == "/history.geojson"};
}

// Joins the gate and the libmicrohttpd daemon. The gate passes sockets to the daemon, whose
// threads call dispatch(), which runs route() and then send(); closed connections are reported
// back to the gate. A failed open() needs no cleanup by its caller, since the destructor runs
// close(), which copes with a missing gate or daemon.
class Listener final : public HttpServer {
public:
	Listener(SensorStatusFn sensors, const HttpOptions &options) : sensors_(std::move(sensors)), options_(options) {}
	~Listener() override { close(); }

	bool open(const ListenAddress &address, std::string &error)
	{
		GateLimits limits;
		limits.max_connections = connection_limit();
		// The callback reads daemon_ when it is called, not now, as the daemon does not exist yet.
		// That is why gate_->start() comes only after MHD_start_daemon() has succeeded.
		gate_ = Gate::open(address, limits, [this](int fd, const sockaddr *addr, socklen_t length) {
			return MHD_add_connection(daemon_, fd, addr, length) == MHD_YES;
		}, error);
		if (!gate_)
			return false;
		// The gate accepts; libmicrohttpd only serves what it hands over.
		unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
			MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG;
		// The daemon's limit is 16 above the gate's, at most 2064 against 2048. Both callbacks
		// receive `this`, so the Listener must outlive the daemon.
		daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Listener::dispatch, this,
			MHD_OPTION_THREAD_POOL_SIZE, kThreads,
			MHD_OPTION_CONNECTION_LIMIT, limits.max_connections + 16,
			MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS,
			MHD_OPTION_NOTIFY_CONNECTION, &Listener::connection_event, this,
			MHD_OPTION_EXTERNAL_LOGGER, &log_library_message, nullptr,
			MHD_OPTION_END);
		if (!daemon_) {
			error = "cannot start the HTTP server threads";
			return false;
		}
		port_ = gate_->port();
		gate_->start();
		return true;
	}

	void close()
	{
		// The order matters: first the gate, which feeds the daemon, then the daemon, which closes
		// its remaining connections. connection_event() still needs the gate for those, so the
		// gate is freed last. The cleared pointers make a second call harmless.
		if (gate_)
			gate_->stop();
		if (daemon_)
			MHD_stop_daemon(daemon_);
		daemon_ = nullptr;
		gate_.reset();
	}

	int port() const override { return port_; }

private:
	// As many connections as the descriptor limit allows, up to
	// kConnectionLimit; the soft limit is raised to the hard one first.
	static unsigned connection_limit()
	{
		rlimit limit{};
		if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
			return 64;
		// The raised limit holds for the whole process. If raising fails, the limit is read again,
		// because rlim_cur has already been overwritten.
		if (limit.rlim_cur < limit.rlim_max) {
			limit.rlim_cur = limit.rlim_max;
			if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
				getrlimit(RLIMIT_NOFILE, &limit);
		}
		// A limit of 1024 leaves 768, and 4096 leaves 3840, which is then cut to 2048. At 512 or
		// below half is used, so 400 gives 200 and the unsigned subtraction cannot wrap.
		const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
										: limit.rlim_cur / 2;
		return static_cast<unsigned>(std::min<rlim_t>(usable, kConnectionLimit));
	}

	static void connection_event(void *cls, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
	{
		// The daemon reports opened connections too; only a closed one concerns the gate.
		if (code != MHD_CONNECTION_NOTIFY_CLOSED)
			return;
		auto *self = static_cast<Listener *>(cls);
		const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
		if (self->gate_ && info && info->client_addr)
			self->gate_->released(info->client_addr);
	}

	static MHD_Result dispatch(void *cls, MHD_Connection *connection, const char *url, const char *method,
		const char *, const char *, size_t *upload_size, void **)
	{
		// Bodies are never read: whatever a client uploads is discarded.
		*upload_size = 0;
		Reply reply;
		// The caller is a C library, so an exception must not leave this function.
		try {
			reply = static_cast<Listener *>(cls)->route(connection, url, method);
		} catch (const std::exception &e) {
			zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "HTTP %s failed: %s\n", url, e.what());
			// Fixed text instead of error_json(), so the answer does not need the JSON code that
			// may just have thrown.
			reply = Reply{500, kJson, "{\"error\":\"internal error\"}\n", {}, false};
		}
		if (reply.status >= 400 && debug_enabled())
			zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, __func__, "HTTP %s %s: %u\n", method, url, reply.status);
		return send(connection, reply);
	}

	Reply route(MHD_Connection *connection, std::string_view url, std::string_view method) const
	{
		// HEAD takes the same route as GET; libmicrohttpd leaves the body out when it sends.
		if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
			Reply reply = error_reply(405, "only GET and HEAD are served");
			reply.allow_header = true;
			return reply;
		}
		// Looked up before the API paths, so an asset with the same path as one of them would win.
		if (const StaticAsset *asset = find_static_asset(url)) {
			Reply reply;
			reply.content_type = asset->content_type;
			reply.fixed = asset->body;
			return reply;
		}
		if (url == "/api/sensors")
			return json_reply(sensors_json(sensors()));
		if (url == "/api/events")
			return events_reply(connection);
		if (url == "/api/tracks")
			return json_reply(tracks_json());
		if (url == "/api/tracks.geojson")
			return geojson_reply(track_features_reply(connection));
		if (const auto history = history_path(url))
			return history_reply(connection, *history);
		if (url == "/metrics") {
			Reply reply;
			reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
			reply.owned = metrics_text(sensors());
			return reply;
		}
		return error_reply(404, "no such page");
	}

	TrackClock clock() const
	{
		// Seconds become microseconds: 300 gives 300000000. Callers take the clock once per
		// request, so one answer is built around a single instant.
		return TrackClock{wall_clock_us(), static_cast<int64_t>(options_.stale_after.count()) * 1000000};
	}

	// GeoJSON's own media type (RFC 7946), for what GIS tools load.
	static Reply geojson_reply(Reply reply)
	{
		// Errors keep the plain JSON type they got from error_reply().
		if (reply.status == 200)
			reply.content_type = "application/geo+json; charset=utf-8";
		return reply;
	}

	Reply track_features_reply(MHD_Connection *connection) const
	{
		TrackFeatureQuery q;
		q.clock = clock();
		// Presence is tested first, so that without the argument the query's own default stays; a
		// bad value is refused rather than ignored.
		if (query(connection, "since")) {
			q.since = query_number(connection, "since", 0);
			if (!q.since)
				return error_reply(400, "since must be a non-negative whole number (an event id)");
		}
		const auto limit = query_limit(connection, "limit", kFeaturesDefaultLimit, kFeaturesMaxLimit);
		if (!limit)
			return error_reply(400, "limit must be a whole number of at least 1");
		q.limit = *limit;
		if (const char *bbox = query(connection, "bbox")) {
			q.bbox = parse_bbox(bbox);
			if (!q.bbox)
				return error_reply(400,
					"bbox must be west,south,east,north in decimal degrees (longitudes within 180, "
					"latitudes within 90, south not above north)");
		}
		return json_reply(tracks_geojson(q));
	}

	Reply history_reply(MHD_Connection *connection, const HistoryPath &path) const
	{
		const auto before = query_number(connection, "before", 0);
		if (!before)
			return error_reply(400, "before must be a non-negative whole number (an event id)");
		// Without a limit the GeoJSON form asks for its maximum number of points, while the JSON
		// form has a default apart from its cap.
		const auto limit = path.geojson
			? query_limit(connection, "limit", kLinePointsMaxLimit, kLinePointsMaxLimit)
			: query_limit(connection, "limit", kEventsDefaultLimit, kEventsMaxLimit);
		if (!limit)
			return error_reply(400, "limit must be a whole number of at least 1");
		if (path.geojson)
			return geojson_reply(json_reply(track_history_geojson(path.correlation, *before, *limit, clock())));
		return json_reply(track_history_json(path.correlation, *before, *limit, clock()));
	}

	std::vector<SensorStatus> sensors() const
	{
		// Called from either server thread without a lock, so the function given must bear two
		// calls at once. An empty one counts as no sensors.
		return sensors_ ? sensors_() : std::vector<SensorStatus>{};
	}

	static MHD_Result send(MHD_Connection *connection, const Reply &reply)
	{
		// A built body is copied, since it may go out after this function has returned and its
		// string is gone; a static one is used in place.
		MHD_Response *response = reply.fixed.empty()
			? MHD_create_response_from_buffer(reply.owned.size(), const_cast<char *>(reply.owned.data()),
				  MHD_RESPMEM_MUST_COPY)
			: MHD_create_response_from_buffer(reply.fixed.size(), const_cast<char *>(reply.fixed.data()),
				  MHD_RESPMEM_PERSISTENT);
		if (!response)
			return MHD_NO;
		// The library wants a terminated string, which a string_view does not promise.
		const std::string content_type(reply.content_type);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type.c_str());
		for (const HeaderField &field : kSecurityHeaders)
			MHD_add_response_header(response, field.name, field.value);
		if (reply.allow_header)
			MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
		const MHD_Result result = MHD_queue_response(connection, reply.status, response);
		// Drops only this function's reference; a queued response holds its own until it has been
		// sent.
		MHD_destroy_response(response);
		return result;
	}

	SensorStatusFn sensors_;
	const HttpOptions options_;
	MHD_Daemon *daemon_ = nullptr;
	std::unique_ptr<Gate> gate_;
	int port_ = 0;
};

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const std::string &listen, SensorStatusFn sensors,
	const HttpOptions &options, std::string &error)
{
	try {
		ListenAddress address;
		// The parser's error already quotes the setting, so only the one from open() gets the
		// prefix.
		if (!parse_listen_address(listen, address, error))
			return nullptr;
		auto listener = std::make_unique<Listener>(std::move(sensors), options);
		if (!listener->open(address, error)) {
			error = "http_listen '" + listen + "': " + error;
			return nullptr;
		}
		return listener;
	} catch (const std::exception &e) {
		error = std::string("cannot start the HTTP listener: ") + e.what();
		return nullptr;
	}
}

}  // namespace zelq::host
