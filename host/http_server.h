// The optional read-only HTTP listener: status page, JSON API and metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sensor_status.h"

namespace zelq::host {

// What the listener's answers depend on besides the store.
struct HttpOptions {
	// A track without a report for this long is stale (drawn faded).
	std::chrono::seconds stale_after{300};
};

class HttpServer {
public:
	// Starts listening on `listen` ("ADDR:PORT" or "PORT", loopback when no
	// address is given). Null with a reason in `error` on failure.
	static std::unique_ptr<HttpServer> start(const std::string &listen, SensorStatusFn sensors,
		const HttpOptions &options, std::string &error);

	virtual ~HttpServer() = default;

	// The port actually bound (useful when 0 was asked for).
	virtual int port() const = 0;
};

}  // namespace zelq::host
