// Talks to the service manager that started zelq (sd_notify): readiness,
// status lines, the start of a stop and watchdog pings. Without
// NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace zelq::host {

class ServiceNotifier {
public:
	ServiceNotifier();

	// A service manager listens.
	bool enabled() const { return enabled_; }
	// The watchdog interval the manager asked for; zero when it asked none.
	std::chrono::microseconds watchdog_interval() const { return watchdog_; }

	void ready(const std::string &status);
	void status(const std::string &status);
	void stopping(const std::string &status);
	void watchdog_ping();

private:
	void send(const std::string &message);

	bool enabled_ = false;
	std::chrono::microseconds watchdog_{0};
	std::string last_status_;
	bool warned_ = false;
};

}  // namespace zelq::host
