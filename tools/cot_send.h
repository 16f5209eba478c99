// What cot-send's parts share: the options of its command line, the events
// it sends (made from the flags or read from a file, each already framed for
// the wire), and the senders over UDP and over streams.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cot_send {

enum class Transport {
	kUdp,  // one datagram an event
	kTcp,  // streams carrying the events back to back
	kTls,  // the same streams inside TLS
};

struct Options {
	std::string host = "127.0.0.1";
	int port = 8087;
	std::string uid = "cot-send";
	std::string type = "a-h-G";
	double lat = 0.0;
	double lon = 0.0;
	double hae = 0.0;
	std::string how = "m-g";
	long stale_s = 60;
	std::string file;
	long count = -1;  // -1: one per event given
	double rate = 0;  // per second; 0: as fast as possible
	long uids = 1;
	bool proto = false;
	std::string group;  // multicast destination instead of --host
	long ttl = 1;
	std::string interface;  // local address multicast leaves from
	bool ttl_given = false;
	// Streams.
	Transport transport = Transport::kUdp;
	std::string cert, key, ca;  // PEM files of a TLS client
	bool stream_proto = false;  // negotiate TAK protocol v1, then frame it
	long connections = 1;
	double wait_s = 10;  // for a connection, a handshake, an answer
};

// How each event goes on the wire.
enum class Framing {
	kXml,  // the event's text as it stands
	kMeshDatagram,  // 0xbf 0x01 0xbf and a TakMessage: one UDP datagram
	kStreamFrame,  // 0xbf, the TakMessage's length as a varint, the TakMessage
};
Framing framing_of(const Options &o);

// The most bytes one event may take on this transport: a UDP datagram's
// payload, or the longest event a stream listener takes.
size_t max_event_bytes(const Options &o);

// The events to send, framed: made from the flags (a fresh time each
// millisecond, uids cycled), or a file's events cycled through.
class Events {
public:
	explicit Events(const Options &o);
	~Events();
	Events(const Events &) = delete;
	Events &operator=(const Events &) = delete;

	// Reads --file when given; false, with a line on stderr, when it cannot
	// be read or an event in it cannot be sent as asked.
	bool load();
	// How many to send: --count, or one per event given.
	long count() const;
	// Event `index` (0 to count()-1) as its bytes on the wire.
	std::string at(long index);

private:
	struct Maker;
	const Options &o_;
	std::vector<std::string> file_events_;
	std::unique_ptr<Maker> maker_;
};

// Sends every event as one UDP datagram to `to`; prints the summary line.
// The exit status: 0 when all went out, 1 on a send error.
int send_datagrams(const Options &o, Events &events, const sockaddr_in &to);

// Sends the events over o.connections streams to `to`, with TLS and the
// TAK protocol negotiation as the options ask; prints the summary line and
// a line for each failure. The exit status: 0 when every event was sent
// and every stream ended cleanly, 1 otherwise, 2 when the TLS files cannot
// be used or the descriptors do not suffice.
int send_streams(const Options &o, Events &events, const sockaddr_in &to);

// Prints "sent N events in S s (R/s)" and what it went over.
void print_summary(const Options &o, long sent, double elapsed_s);

}  // namespace cot_send
