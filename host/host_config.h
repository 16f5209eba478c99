// The zelq program's settings: the [general] section of zelq.conf and one
// sensor per other section, checked before anything starts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zelq/config.h"

namespace zelq::host {

struct ConfigDeleter {
	void operator()(zelq_config *config) const { zelq_config_destroy(config); }
};
using ConfigPtr = std::unique_ptr<zelq_config, ConfigDeleter>;

struct SensorDef {
	std::string name;       // the section
	std::string interface;  // as written, such as "CoT"
	std::string id;
	std::string file;       // where the section's interface line is
	int interface_line = 0;
	zelq_category *category = nullptr; // owned by HostConfig::config
};

struct HostConfig {
	std::string path;        // the configuration file as given
	std::string module_dir;
	std::vector<std::string> modules;
	std::string audit_db;    // a file path or a PostgreSQL target
	bool audit_index_correlation = false;
	std::string audit_host;  // the name this host stores under; "" for the system's
	unsigned audit_pg_connections = 0;  // PostgreSQL connections committing at once; 0 for the default
	std::chrono::seconds audit_check_interval{600};  // between SQLite quick checks; 0 for none
	std::chrono::seconds audit_retention{0};  // entries older than this leave the store; 0: kept for good
	std::string log_file;    // "" for none
	std::string control_socket;
	int debug = 0;
	bool verbose = false;
	bool refdebug = false;
	std::string http_listen; // "" for none
	std::chrono::seconds http_stale_after{300};  // a track unheard this long is drawn faded
	bool start_with_failed_sensors = false;  // a sensor whose init refuses does not stop the start
	std::vector<SensorDef> sensors;
	ConfigPtr config;        // owns the categories the sensors point at
};

// Loads and checks `path`. False with every mistake in `error`, one a line,
// each naming file and line.
bool load_host_config(const std::string &path, HostConfig &out, std::string &error);

// What a check's load found, one an entry with file and line: the
// malformed lines the loader named, those it counted but did not name, and
// the mistakes of the keys it read (unknown keys, bad values).
struct LoadFindings {
	std::vector<std::string> mistakes;
	size_t unnamed = 0;
	std::vector<std::string> keys;
};

// Loads `path` for `zelq --check-config`: a malformed line does not stop
// the load, so the rest of the file is read and checked too. True when
// nothing was found; `out.config` is set whenever the file could be read.
bool load_host_config_all(const std::string &path, HostConfig &out, LoadFindings &found);

// The same for text in memory; `path` names the file in messages and is the
// base of relative paths.
bool parse_host_config(const std::string &text, const std::string &path, HostConfig &out, std::string &error);

// The keys of [general] the host reads, and those it reads of every
// sensor's section (the interface's own keys are the interface's).
std::vector<std::string> general_key_names();
std::vector<std::string> host_sensor_key_names();

// The audit target as it may be shown or logged: a password in a URI is
// replaced by ***.
std::string redacted_store_target(const std::string &target);

// The module folder used when the configuration names none: the first of
// <exe dir>/../modules and <exe dir>/../lib/zelq/modules that exists.
std::string default_module_dir();

// The control socket used when the configuration names none.
std::string default_control_socket();

}  // namespace zelq::host
