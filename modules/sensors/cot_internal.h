/*
 * Internals of the CoT sensor module, for its own tests, fuzzers and
 * benchmarks (they link the module's objects directly). The host sees none
 * of this: it reaches the module only through the descriptor, the "CoT"
 * device interface and the console entries the module registers.
 *
 * Ownership:
 *  - cot_sensor_init hands out a record owned by the caller, released with
 *    cot_sensor_destroy (only after cot_sensor_loop has returned). The id
 *    text and the category given to init stay the caller's and must outlive
 *    the record.
 *  - cot_track_get hands out a track with one reference for the caller,
 *    dropped with __rco_ref(track, -1, ...). The table keeps its own.
 *  - cot_sensor_probe hands out a discovery item (one reference for the
 *    caller) and, on failure, an error text freed with __zelq_free.
 *
 * Threads: stop and verbose are written from any thread and read by the
 * loop with atomic operations; everything else of a record belongs to the
 * loop's thread while the loop runs.
 */
#ifndef ZELQ_MODULES_COT_INTERNAL_H
#define ZELQ_MODULES_COT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zelq/cli.h"
#include "zelq/config.h"
#include "zelq/devices.h"
#include "zelq/discovery.h"
#include "zelq/export.h"
#include "zelq/json.h"
#include "zelq/module.h"
#include "zelq/rco.h"
#include "zelq/uuid.h"

ZELQ_BEGIN_DECLS

struct sockaddr;

/* Bytes kept of a uid: the track's name and the key it is found by. */
#define COT_TRACK_NAME_SIZE 256
#define COT_TRACK_KEY_MAX (COT_TRACK_NAME_SIZE - 1)

/* Bytes received per datagram by default, and the buffer behind them (one
 * NUL more); UDP_MAX_DATAGRAM may raise the limit to the largest IPv4 UDP
 * payload. */
#define COT_RECV_BUFFER_SIZE 1500
#define COT_RECV_MAX (COT_RECV_BUFFER_SIZE - 1)
#define COT_RECV_LIMIT 65507

/* Tracks a table keeps by default before the least recently heard go. */
#define COT_DEFAULT_MAX_TRACKS 1000000

/* Datagrams one UDP receive takes at most, and the bytes their buffers may
 * take together: a raised UDP_MAX_DATAGRAM gets fewer of them (at least
 * one). */
#define COT_UDP_BATCH 64
#define COT_UDP_BATCH_BYTES ((size_t)1024 * 1024)

/* Multicast groups one sensor may join (the kernel's default per socket). */
#define COT_MAX_GROUPS 20
/* Receive buffer asked for on each sensor socket (the kernel may cap it). */
static const int COT_RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

#define COT_TRACK_BUCKETS 256

/* Addresses and networks ALLOW_FROM holds at most. */
#define COT_MAX_ALLOW_FROM 256

/* Type prefixes RECORD_TYPES holds at most, and the bytes of each with its
 * NUL. */
#define COT_MAX_RECORD_TYPES 64
#define COT_RECORD_TYPE_SIZE 32

/* A CoT type prefix of RECORD_TYPES. */
struct cot_type_prefix {
	char text[COT_RECORD_TYPE_SIZE];
	size_t length;
};

/* An IPv4 network of ALLOW_FROM (an address is a network of 32 bits), in
 * host byte order; no bit of `address` is set outside `mask`. */
struct cot_network {
	uint32_t address;
	uint32_t mask;
};

/* A line said at most once a second (loop thread): when it was said last
 * and how many times it was due since without being said. */
struct cot_line_limit {
	int64_t said_ms;                /* monotonic; 0: never yet */
	uint64_t unsaid;
};

/* What a sensor's keys say, as the start takes them (cot_settings_read).
 * UDP_LISTEN_PORT is not kept: the loop reads it afresh on every run. */
struct cot_settings {
	size_t max_tracks;              /* MAX_TRACKS; 0: no bound */
	size_t max_datagram;            /* UDP_MAX_DATAGRAM: bytes received per datagram */
	uint32_t groups[COT_MAX_GROUPS]; /* UDP_MULTICAST_GROUP, network byte order, each once */
	size_t group_count;
	uint32_t group_interface;       /* UDP_MULTICAST_INTERFACE, network byte order; 0: any */
	int32_t decode_tak;             /* TAK_PROTOCOL: 1 decodes v1 datagrams (auto), 0 refuses them (xml) */
	/* Streams. A port of -1: no such listener. The texts are the config's. */
	int32_t has_stream_key;         /* TCP_LISTEN_PORT, TLS_LISTEN_PORT or TAK_SERVER is given */
	int32_t tcp_port;               /* TCP_LISTEN_PORT */
	int32_t tls_port;               /* TLS_LISTEN_PORT */
	const char *tls_certificate;    /* TLS_CERTIFICATE: PEM, our certificate and its chain */
	const char *tls_key;            /* TLS_KEY: PEM, its private key */
	const char *tls_client_ca;      /* TLS_CLIENT_CA: PEM, the CA a client's certificate must chain to */
	size_t stream_max_event;        /* STREAM_MAX_EVENT: bytes of one stream event at most */
	size_t max_connections;         /* TCP_MAX_CONNECTIONS: stream connections at once */
	/* Bounds no key sets (tests lower them). */
	size_t max_per_address;         /* connections from one source address (not 127.0.0.1) */
	size_t max_held;                /* bytes the decoders of all connections hold for partial events */
	int64_t handshake_ms;           /* a TLS handshake's time to finish */
	int64_t idle_ms;                /* a connection's time without a complete event */
	struct cot_network allow_from[COT_MAX_ALLOW_FROM]; /* ALLOW_FROM, as listed */
	size_t allow_count;             /* 0: every source is taken */
	struct cot_type_prefix record_types[COT_MAX_RECORD_TYPES]; /* RECORD_TYPES, each once */
	size_t record_type_count;       /* 0: every type is recorded */
	/* The TAK server link (cot_takserver.h); the texts are the category's;
	 * TLS_CERTIFICATE and TLS_KEY above are its certificate too. */
	const char *tak_server;         /* TAK_SERVER; null: no link */
	const char *tls_server_ca;      /* TLS_SERVER_CA: PEM, the CA the server's certificate must chain to */
	const char *tak_callsign;       /* TAK_CALLSIGN; null: zelq-<sensor id> */
	double tak_latitude;            /* TAK_POSITION, degrees */
	double tak_longitude;
	int64_t tak_ping_ms;            /* TAK_PING_SECONDS */
};

struct cot_sensor {
	const char *id;                 /* borrowed from the host */
	struct zelq_category *config;   /* borrowed from the host */
	struct rco_container *tracks;   /* owned */
	int32_t stop;                   /* atomic: set once by cot_sensor_stop */
	int32_t sock;                   /* -1 while no socket is open */
	int64_t status;                 /* query answers these two; nothing sets them */
	double status_value;
	int32_t verbose;                /* atomic: per-datagram verbose line */
	/* ASSOCIATED_DEVICES as last parsed: the text and its JSON array, both
	 * owned, kept while the configured text stays the same (loop thread). */
	char *devices_text;
	struct zelq_json *devices;
	struct cot_settings settings;   /* read from `config` at init */
	/* Tracks of the table in the order last heard, newest first, while the
	 * table is bounded (loop thread). The table owns them; these are links. */
	struct cot_track *heard_newest;
	struct cot_track *heard_oldest;
	int32_t evicting;               /* the bound was reached and said so */
	/* The lines for cut datagrams and for sources ALLOW_FROM drops. */
	struct cot_line_limit cut_line;
	struct cot_line_limit dropped_line;
	/* The UDP receive's batch of buffers (owned, made by the first
	 * cot_udp_open, all zero between datagrams; cot_udp.cpp) and the id the
	 * verbose line shows. */
	struct cot_udp_batch *udp_batch;
	unsigned long long verbose_id;
	/* The stream listeners and connections of the last run, with the poll
	 * set of all the run's sockets; owned, null before the first run. */
	struct cot_streams *streams;
};

struct cot_track {
	struct zelq_uuid *uuid;         /* owned; stamped with the first sighting */
	char name[COT_TRACK_NAME_SIZE]; /* the uid, cut to COT_TRACK_KEY_MAX bytes */
	/* Neighbours in the record's heard order, while the table is bounded. */
	struct cot_track *newer;
	struct cot_track *older;
};

/* Device interface operations. */
int cot_sensor_init(struct zelq_category *config, const char *id, void **record);
int cot_sensor_loop(void *record, zelq_device_progress_fn progress, void *progress_arg);
int cot_sensor_control(void *record, const struct zelq_device_control *option);
struct zelq_device_status cot_sensor_query(void *record);
void cot_sensor_stop(void *record);
void cot_sensor_destroy(void *record);
struct zelq_discovery_item *cot_sensor_probe(struct zelq_category *config, char **error);
int cot_sensor_check(const struct zelq_category *config, struct zelq_check_report *report);

/* Stream bounds: connections by default and at most, per source address,
 * bytes held for partial events, and times (ms) a handshake may take and a
 * connection may stay without a complete event. */
#define COT_DEFAULT_MAX_CONNECTIONS 1024
#define COT_MAX_CONNECTIONS_LIMIT 1000000
#define COT_MAX_PER_ADDRESS 64
#define COT_MAX_HELD ((size_t)64 * 1024 * 1024)
#define COT_HANDSHAKE_MS 10000
#define COT_IDLE_MS ((int64_t)5 * 60 * 1000)

/* The one reader of a sensor's keys, for init and check alike: reads every
 * key of `config` into `settings`, a key not given as its default. With a
 * report (a check) every mistake and warning goes there, with what the
 * sensor would listen on, and nothing is logged. Without one (a start) they
 * are logged with the function name cot_sensor_init: the first mistake (the
 * start stops at it), as "No 'KEY' attribute" when the key is missing and
 * "Invalid 'KEY' value: 'VALUE' (what it expects)" when its value is not
 * valid; then, as warnings, what the check calls a mistake but the start
 * takes (a port text the port rule reads as another port, a key given
 * twice: "Doubtful 'KEY' value: 'VALUE' (why)"; a key of the section that
 * no one reads: "Unknown key 'KEY' ignored") and what the check warns of,
 * each after "FILE:LINE: sensor [NAME]: " at the line the check names
 * (no FILE:LINE for a section built in code).
 * 0, or -1 when there was a mistake that stops the start. */
int cot_settings_read(const struct zelq_category *config, struct cot_settings *settings,
	struct zelq_check_report *report);

/* The name of the index-th key the reader knows, in the order it judges
 * them; null past the last. The host's own keys of a sensor's section
 * (ZELQ_SENSOR_KEY_*) are not among them. */
const char *cot_settings_key(size_t index);

/* The rule of a TLS listener's files, as the TLS key rows apply it: the
 * files the keys `certificate_key`, `key_key` and `ca_key` of `config` name
 * must be files this process can read, the key must match the certificate
 * and the CA hold a certificate (a listener's context is made and dropped;
 * nothing is bound). Findings go to `report`, or are logged as a start logs
 * them. 0, or -1 when a file will not do. */
int cot_settings_judge_tls_listener(const struct zelq_category *config, const char *certificate_key,
	const char *key_key, const char *ca_key, struct zelq_check_report *report);

/* The UDP_LISTEN_PORT text of `config`, or null when it has none: the loop
 * reads it afresh on every run. */
const char *cot_settings_udp_port_text(const struct zelq_category *config);

/* The port a port text names: base-10 with sign, low 16 bits, no checks. */
uint16_t cot_port_from_text(const char *text);

/* The UDP side of a sensor (cot_udp.cpp). */

/* Joins the record's multicast groups on its bound socket. 0, or -1 (logged). */
int cot_join_groups(const struct cot_sensor *record);

/* An IPv4 UDP socket bound to 0.0.0.0:port, or -1 (logged). */
int cot_udp_listen(uint16_t port);

/* Opens the record's UDP socket (record->sock) on `port` for
 * cot_udp_receive: bound (shared with other listeners that ask to share,
 * SO_REUSEADDR, when the record joins multicast groups), joined to the
 * record's groups. A socket of an
 * earlier run is closed first. 0, or -1 (logged; record->sock is -1). The
 * socket is closed by close_socket or cot_sensor_destroy. */
int cot_udp_open(struct cot_sensor *record, uint16_t port);

/* Takes what the record's UDP socket holds now, without waiting (nothing
 * there: 0 at once), and hands each datagram to cot_handle_message with the
 * loop's lines and counts. Call it when the socket is readable; it takes a
 * bounded batch per call (one system call, at most cot_udp_batch_slots
 * datagrams), so a socket that stays readable is called again (poll it
 * level-triggered). 0, or -1 for a receive failure that ends the loop
 * (logged). Loop thread only. */
int cot_udp_receive(struct cot_sensor *record);

/* Datagrams one cot_udp_receive of the record takes at most: COT_UDP_BATCH,
 * fewer when their buffers would pass COT_UDP_BATCH_BYTES; 0 before the
 * first cot_udp_open. */
size_t cot_udp_batch_slots(const struct cot_sensor *record);

/* Frees the record's UDP buffers (cot_sensor_destroy); takes a record
 * without them. */
void cot_udp_free(struct cot_sensor *record);

/* Frees the record's stream set (cot_streams.h), closing every listener
 * and connection it holds; takes a record without one. */
void cot_streams_free(struct cot_sensor *record);
/* Who may send (cot_source.cpp). Whether `source` (the sender of a
 * datagram, or the peer of a stream connection) is one the record's
 * ALLOW_FROM takes: 1 when it is (always, without the key), 0 when it is
 * not, and then `what` (such as "a UDP datagram", "a TCP connection") is
 * dropped: counted (sources_dropped) and said in a line naming the source,
 * at most one a second with the count dropped in between. A caller takes
 * nothing of a dropped source: no byte of it is read or parsed. A source
 * that is not IPv4 (nor IPv4 mapped into IPv6) is dropped while the key is
 * given. Loop thread only. */
int cot_source_allowed(struct cot_sensor *record, const struct sockaddr *source, const char *what);

/* Track table callbacks and lookup. */
int cot_track_hash(const void *obj_or_key, int flags);
int cot_track_cmp(void *obj, void *arg, int flags);
struct cot_track *cot_track_get(struct rco_container *tracks, const char *uid);
void cot_track_destructor(void *obj);

/* cot_track_get on the record's table, keeping the table within the
 * record's bound: the track is marked as heard last, and a new track past
 * the bound makes the track heard least recently leave the table. */
struct cot_track *cot_track_heard(struct cot_sensor *record, const char *uid);

/* One datagram: `text` holds `length` bytes followed by a NUL. An XML one
 * is read here; one that cot_tak_is_tak calls TAK protocol goes to
 * cot_tak_handle_message, unless TAK_PROTOCOL is xml. */
void cot_handle_message(struct cot_sensor *record, const char *text, size_t length);

/* One TAK protocol datagram (cot_tak_is_tak holds): decoded by cot_tak; a
 * report goes the way of an XML one, anything else is logged with the
 * datagram shown escaped, and nothing is stored. */
void cot_tak_handle_message(struct cot_sensor *record, const char *bytes, size_t length);

/* What a datagram was read as. */
enum cot_report_source {
	COT_REPORT_XML = 0,
	COT_REPORT_TAK = 1,
};

/* What a report came over. */
enum cot_transport {
	COT_TRANSPORT_UDP = 0,
	COT_TRANSPORT_TCP = 1,
	COT_TRANSPORT_TLS = 2,
};

/* One target report as read from a datagram. The texts stay the reader's
 * and need only live through cot_handle_report. */
struct cot_report {
	const char *uid;                /* NUL-terminated; keyed by its first COT_TRACK_KEY_MAX bytes */
	const char *type;               /* NUL-terminated CoT type, such as "a-h-G" */
	double latitude;                /* degrees */
	double longitude;               /* degrees */
	enum cot_report_source source;  /* which counter it adds to */
	enum cot_transport transport;   /* with the source: which events counter */
};

/* The road every report takes, whatever it was read from: counts it
 * (cot_count); a type that is not friendly and that RECORD_TYPES does not
 * record is skipped (counted, no track, no event); any other finds or
 * creates its track, and all but a friendly type go on to
 * cot_create_event. Its log lines name cot_sensor_loop. */
void cot_handle_report(struct cot_sensor *record, const struct cot_report *report);

/* One audit entry for a reported target; the caller keeps its track. */
void cot_create_event(struct cot_sensor *record, struct cot_track *track, const char *type,
	double latitude, double longitude, int destination);

/* The module's counters, registered by name (cot_counters.cpp). */
enum cot_counter {
	COT_COUNTER_REPORTS_XML,        /* reports read from XML events */
	COT_COUNTER_REPORTS_TAK,        /* reports decoded from TAK protocol v1 datagrams */
	COT_COUNTER_DATAGRAMS_CUT,      /* datagrams longer than the receive limit */
	COT_COUNTER_TRACKS_EVICTED,     /* tracks that left the table past its bound */
	/* Reports by transport and what they were read as. */
	COT_COUNTER_EVENTS_UDP_XML,
	COT_COUNTER_EVENTS_UDP_TAK,
	COT_COUNTER_EVENTS_TCP_XML,
	COT_COUNTER_EVENTS_TCP_TAK,
	COT_COUNTER_EVENTS_TLS_XML,
	COT_COUNTER_EVENTS_TLS_TAK,
	/* Stream connections (cot_streams.cpp). */
	COT_COUNTER_CONNECTIONS_OPEN,   /* a gauge */
	COT_COUNTER_CONNECTIONS_ACCEPTED,
	COT_COUNTER_REFUSED_LIMIT,      /* past TCP_MAX_CONNECTIONS, or no descriptor left */
	COT_COUNTER_REFUSED_ADDRESS,    /* past the bound per source address */
	COT_COUNTER_REFUSED_TLS,        /* a handshake that failed or took too long */
	COT_COUNTER_CLOSED_PEER,        /* the peer ended between events */
	COT_COUNTER_CLOSED_TRUNCATED,   /* the peer ended inside an event */
	COT_COUNTER_CLOSED_OVERSIZE,    /* an event over STREAM_MAX_EVENT */
	COT_COUNTER_CLOSED_MALFORMED,   /* bytes that cannot start an event or frame */
	COT_COUNTER_CLOSED_IDLE,        /* no complete event for the idle time */
	COT_COUNTER_CLOSED_MEMORY,      /* holding the most when the sensor held too much */
	COT_COUNTER_CLOSED_ERROR,       /* a socket or TLS failure after the start */
	COT_COUNTER_CLOSED_STOP,        /* the loop ended */
	COT_COUNTER_REPLIES_DROPPED,    /* answers not sent to a peer that does not read */
	COT_COUNTER_SOURCES_DROPPED,    /* datagrams and connections ALLOW_FROM dropped */
	COT_COUNTER_TAK_LINK_STATE,     /* a gauge: the TAK server link's state (cot::takserver::State) */
	COT_COUNTER_TAK_RECONNECTS,     /* TAK server connections made and then lost */
	COT_COUNTER_TAK_REFUSED,        /* TAK v1 messages that do not decode */
	COT_COUNTER_EVENTS_SKIPPED,     /* reports of types RECORD_TYPES does not record */
	COT_COUNTER_COUNT
};

/* Registers the counters (the module's load does; so may a test, outside
 * any module load): 0, or -1 (logged; none registered). Unregister withdraws
 * them; counting is then a no-op. Not while sensor loops run. */
int cot_counters_register(void);
void cot_counters_unregister(void);

/* Adds `n` to a counter in the calling thread's block: a no-op without a
 * bound block or before registration. */
void cot_count(enum cot_counter counter, int64_t n);

/* Sets a gauge in the calling thread's block, as cot_count adds. */
void cot_count_set(enum cot_counter counter, int64_t value);

/* Module frame. */
int cot_module_load(void);
int cot_module_unload(void);
ZELQ_API void *__internal_sensor_cot_self(void);
int cli_cot_handle_probe(struct zelq_cli_entry *entry, int phase, struct zelq_cli_args *args);

extern struct zelq_module_info cot_module_info;
extern const struct zelq_device_interface cot_device_interface;
/* The console table, ended by an entry without a handler. */
extern struct zelq_cli_entry cot_cli_entries[2];

ZELQ_END_DECLS

#endif
