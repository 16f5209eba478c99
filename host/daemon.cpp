#include "daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "builtin_commands.h"
#include "control_server.h"
#include "http_server.h"
#include "line_editor.h"
#include "sensor_runner.h"
#include "service_notify.h"
#include "zelq/audit.h"
#include "zelq/cli.h"
#include "zelq/devices.h"
#include "zelq/digest.h"
#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/module.h"
#include "zelq/rco.h"
#include "zelq_common/error_text.h"
#include "zelq_common/unique_fd.h"

namespace zelq::host {
namespace {

// Taken on the daemon's signal descriptor, never by a handler: stop
// (TERM, INT, QUIT), reopen the log (HUP), ignored with a line (USR1, USR2).
sigset_t handled_signals()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2})
		sigaddset(&set, sig);
	return set;
}

// A signal's description, as strsignal gives it, without strsignal's
// buffer shared between threads.
const char *signal_text(int signo)
{
	const char *text = sigdescr_np(signo);
	return text ? text : "unknown signal";
}

// Wakes the thread that polls the eventfd.
void signal_event(int fd)
{
	uint64_t one = 1;
	while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
	}
}

// Read by a console thread that may outlive the daemon object.
std::atomic<bool> g_stopping{false};

// The console on the daemon's own terminal, on a thread of its own.
class LocalConsole {
public:
	explicit LocalConsole(std::function<void()> request_stop) : request_stop_(std::move(request_stop)) {}

	void start()
	{
		thread_ = std::thread([this] { run(); });
	}

	// A console still waiting for a line when the daemon stops for another
	// reason is left to end with the process, the terminal put back first.
	// Returns false when the object must then outlive the caller.
	bool stop()
	{
		if (!thread_.joinable())
			return true;
		if (finished_) {
			thread_.join();
			return true;
		}
		LineEditor::restore_terminal();
		thread_.detach();
		return false;
	}

private:
	void run()
	{
		LineEditor editor(registry_completions);
		std::string line;
		while (!g_stopping) {
			if (!editor.read("zelq> ", line)) {
				zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "End of console input: stopping\n");
				request_stop_();
				break;
			}
			zelq_cli_command(STDOUT_FILENO, line.c_str());
		}
		finished_ = true;
	}

	std::function<void()> request_stop_;
	std::atomic<bool> finished_{false};
	std::thread thread_;
};

class Daemon {
public:
	explicit Daemon(HostConfig &config) : config_(config) {}
	~Daemon() { shutdown(); }

	bool start(bool console);
	void wait_for_stop();
	// Tells the service manager that the stop has begun.
	void announce_stop();
	void shutdown();
	// Audit entries pushed and written off, known once shutdown is done.
	uint64_t entries_written_off() const { return entries_written_off_; }
	// The audit log's stop failed: entries written off, or a store found
	// damaged, which may have lost what it was counted as holding.
	bool audit_failed() const { return audit_failed_; }

private:
	bool start_modules();
	bool check_sensor_interfaces();
	bool take_signal(int signo);
	void reopen_log();
	int poll_timeout_ms() const;
	void supervise();
	std::string status_line() const;
	void stop_audit_log();
	void request_stop()
	{
		g_stopping = true;
		signal_event(stop_.get());
	}

	HostConfig &config_;
	UniqueFd stop_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
	bool audit_started_ = false;
	bool modules_loaded_ = false;
	bool commands_registered_ = false;
	uint64_t entries_written_off_ = 0;
	bool audit_failed_ = false;
	ServiceNotifier notifier_;
	bool ready_sent_ = false;
	bool loops_silent_ = false;
	SensorRunner sensors_;
	ControlServer control_;
	std::unique_ptr<HttpServer> http_;
	std::unique_ptr<LocalConsole> console_;
	CommandContext commands_;
};

bool Daemon::start_modules()
{
	modules_loaded_ = true;
	for (const auto &name : config_.modules) {
		char *why = nullptr;
		if (zelq_module_load(config_.module_dir.c_str(), name.c_str(), &why) != 0) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: module '%s' was not loaded (%s)\n", name.c_str(),
				why ? why : "see above");
			__zelq_free(why, ZELQ_HERE);
			return false;
		}
	}
	return true;
}

bool Daemon::check_sensor_interfaces()
{
	for (const auto &s : config_.sensors) {
		if (!zelq_device_interface_find(s.interface.c_str())) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
				"Cannot start: %s:%d: sensor [%s] names interface '%s', which no loaded module provides\n",
				s.file.c_str(), s.interface_line, s.name.c_str(), s.interface.c_str());
			return false;
		}
	}
	return true;
}

bool Daemon::start(bool console)
{
	if (!config_.log_file.empty() && zelq_log_open_file(config_.log_file.c_str()) != 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: cannot open the log file '%s'\n", config_.log_file.c_str());
		return false;
	}
	zelq_set_option_debug(config_.debug);
	if (config_.verbose)
		zelq_set_options(ZELQ_OPTIONS() | ZELQ_OPT_VERBOSE_SENSORS);
	zelq_rco_set_refdebug(config_.refdebug ? 1 : 0);
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "zelq %s starting with '%s'\n", ZELQ_VERSION, config_.path.c_str());
	// Before touching the audit store or any port another instance holds.
	if (control_socket_answers(config_.control_socket)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: another zelq is running (its control socket '%s' answers)\n",
			config_.control_socket.c_str());
		return false;
	}

	zelq_audit_options audit{};
	audit.index_correlation = config_.audit_index_correlation ? 1 : 0;
	audit.pg_connections = config_.audit_pg_connections;
	const auto check_interval = std::chrono::duration_cast<std::chrono::milliseconds>(config_.audit_check_interval);
	audit.check_interval_ms = check_interval.count() > 0 ? check_interval.count() : -1;
	audit.retention_s = static_cast<uint64_t>(config_.audit_retention.count());
	// Hosts sharing one store need names of their own: (host, seq) is unique.
	audit.host_name = config_.audit_host.empty() ? nullptr : config_.audit_host.c_str();
	std::string shown_store = redacted_store_target(config_.audit_db);
	if (zelq_auditlog_start(config_.audit_db.c_str(), &audit) != 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: the audit store '%s' cannot be opened\n", shown_store.c_str());
		return false;
	}
	audit_started_ = true;
	if (!start_modules() || !check_sensor_interfaces())
		return false;

	commands_.config = &config_;
	commands_.sensors = &sensors_;
	commands_.request_stop = [this] { request_stop(); };
	commands_.local_console_fd = console ? STDOUT_FILENO : -1;
	if (register_builtin_commands(commands_) != 0)
		return false;
	commands_registered_ = true;

	// A sensor that refuses its configuration stops the start before any
	// port is bound, unless the operator chose to start without it.
	if (!sensors_.start(config_.sensors, config_.start_with_failed_sensors ? SensorRunner::FailedInit::kept_failed
										: SensorRunner::FailedInit::stops_start))
		return false;

	std::string error;
	if (!control_.start(config_.control_socket, error)) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: %s\n", error.c_str());
		return false;
	}
	if (!config_.http_listen.empty()) {
		HttpOptions options;
		options.stale_after = config_.http_stale_after;
		http_ = HttpServer::start(config_.http_listen, [this] { return sensors_.status(); }, options, error);
		if (!http_) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot start: %s\n", error.c_str());
			return false;
		}
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "HTTP status listening on port %d\n", http_->port());
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "zelq is running: %zu sensor%s, audit store '%s'\n",
		config_.sensors.size(), config_.sensors.size() == 1 ? "" : "s", shown_store.c_str());
	if (console) {
		console_ = std::make_unique<LocalConsole>([this] { request_stop(); });
		console_->start();
	}
	return true;
}

// True when the signal asks for a stop.
bool Daemon::take_signal(int signo)
{
	switch (signo) {
	case SIGHUP:
		reopen_log();
		return false;
	case SIGUSR1:
	case SIGUSR2:
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Signal %s received: ignored\n", signal_text(signo));
		return false;
	default:
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Signal %s received: stopping\n", signal_text(signo));
		return true;
	}
}

// After a rotation the old file has been renamed away; opening the path
// again starts the new one. Should that fail, lines go on to the old file.
void Daemon::reopen_log()
{
	if (config_.log_file.empty()) {
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Signal SIGHUP received: no log file to reopen\n");
		return;
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Signal SIGHUP received: reopening the log file '%s'\n",
		config_.log_file.c_str());
	if (zelq_log_open_file(config_.log_file.c_str()) != 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "The log file was not reopened; writing on to the one open before\n");
		return;
	}
	zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Log file '%s' reopened\n", config_.log_file.c_str());
}

// Until ready the manager is told soon after the last sensor starts; then
// every 2 s, or at a third of the watchdog interval when that is shorter:
// each wake comes a little after its timeout, so waking at half the
// interval would put pings slightly more than half the interval apart.
int Daemon::poll_timeout_ms() const
{
	if (!notifier_.enabled())
		return -1;
	if (!ready_sent_)
		return 100;
	auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(notifier_.watchdog_interval());
	if (watchdog.count() > 0)
		return static_cast<int>(std::clamp<long long>(watchdog.count() / 3, 1, 2000));
	return 2000;
}

std::string Daemon::status_line() const
{
	size_t running = 0, restarting = 0, failed = 0;
	for (const SensorStatus &s : sensors_.status()) {
		running += s.state == SensorState::running;
		restarting += s.state == SensorState::restarting;
		failed += s.state == SensorState::failed;
	}
	std::string line = std::to_string(running) + (running == 1 ? " sensor" : " sensors") + " running";
	if (restarting)
		line += ", " + std::to_string(restarting) + " restarting";
	if (failed)
		line += ", " + std::to_string(failed) + " failed";
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	line += stats.connected ? ", store up" : ", store down";
	return line;
}

// Ready once no sensor is still starting; watchdog pings only while every
// running loop reports progress, so a stuck loop gets zelq restarted.
void Daemon::supervise()
{
	if (!notifier_.enabled())
		return;
	if (!ready_sent_) {
		auto sensors = sensors_.status();
		if (std::any_of(sensors.begin(), sensors.end(), [](const SensorStatus &s) { return s.state == SensorState::starting; }))
			return;
		notifier_.ready(status_line());
		ready_sent_ = true;
	} else {
		notifier_.status(status_line());
	}
	auto watchdog = std::chrono::duration_cast<std::chrono::milliseconds>(notifier_.watchdog_interval());
	if (watchdog.count() <= 0)
		return;
	auto limit = std::max(watchdog / 2, std::chrono::milliseconds(1000));
	std::string silent;
	if (sensors_.loops_progressing(limit, silent)) {
		if (loops_silent_)
			zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Every sensor loop reports progress again: watchdog pings resume\n");
		loops_silent_ = false;
		notifier_.watchdog_ping();
	} else if (!loops_silent_) {
		loops_silent_ = true;
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
			"Sensor '%s' has reported no progress for %lld ms: watchdog pings stop\n", silent.c_str(),
			static_cast<long long>(limit.count()));
	}
}

void Daemon::wait_for_stop()
{
	sigset_t set = handled_signals();
	const UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
	const int sfd = signals.get();
	if (sfd < 0)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot take signals (%s): stop with 'core stop now'\n",
			zelq::error_text(errno).c_str());
	supervise();
	for (;;) {
		pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {sfd, POLLIN, 0}};
		int ready = ::poll(fds, sfd >= 0 ? 2 : 1, poll_timeout_ms());
		if (ready < 0 && errno != EINTR)
			break;
		if (ready > 0 && fds[0].revents)
			break;
		signalfd_siginfo info{};
		if (ready > 0 && sfd >= 0 && fds[1].revents && ::read(sfd, &info, sizeof info) == sizeof info &&
			take_signal(static_cast<int>(info.ssi_signo)))
			break;
		supervise();
	}
}

void Daemon::announce_stop()
{
	notifier_.stopping("Stopping: sensors first, then the audit queue is drained");
}

void Daemon::shutdown()
{
	g_stopping = true;
	if (console_) {
		if (console_->stop())
			console_.reset();
		else
			static_cast<void>(console_.release());  // its thread still runs; the process ends soon
	}
	control_.stop();
	http_.reset();
	sensors_.stop_all();
	if (commands_registered_) {
		unregister_builtin_commands();
		commands_registered_ = false;
	}
	if (modules_loaded_) {
		zelq_module_unload_all();
		modules_loaded_ = false;
	}
	if (audit_started_) {
		stop_audit_log();
		audit_started_ = false;
	}
}

// Last, after every sensor has stopped pushing, so nothing meets a
// stopped log.
void Daemon::stop_audit_log()
{
	int result = zelq_auditlog_stop();
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	// Once the log has stopped, whatever it did not commit is written off,
	// whether or not it counted it so.
	const uint64_t not_committed = stats.committed < stats.pushed ? stats.pushed - stats.committed : 0;
	audit_failed_ = result != 0 || not_committed > 0;
	entries_written_off_ = std::max(stats.written_off, not_committed);
}

}  // namespace

void block_stop_signals()
{
	sigset_t set = handled_signals();
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	// A console that goes away must not kill the daemon.
	signal(SIGPIPE, SIG_IGN);
}

int run_daemon(HostConfig &config, bool console)
{
	Daemon daemon(config);
	if (!daemon.start(console)) {
		daemon.shutdown();
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "zelq did not start\n");
		zelq_log_open_file(nullptr);
		return 1;
	}
	daemon.wait_for_stop();
	daemon.announce_stop();
	daemon.shutdown();
	int status = 0;
	if (const uint64_t written_off = daemon.entries_written_off(); written_off > 0) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "zelq stopped: %llu audit entr%s written off (not stored); exit status %d\n",
			static_cast<unsigned long long>(written_off), written_off == 1 ? "y was" : "ies were",
			kExitEntriesWrittenOff);
		status = kExitEntriesWrittenOff;
	} else if (daemon.audit_failed()) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
			"zelq stopped: the audit store failed (see the lines above); entries counted stored may be missing "
			"from it; exit status %d\n",
			kExitEntriesWrittenOff);
		status = kExitEntriesWrittenOff;
	} else {
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "zelq stopped\n");
	}
	zelq_log_open_file(nullptr);
	return status;
}

}  // namespace zelq::host
