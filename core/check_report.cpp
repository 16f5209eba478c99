// The report a device interface's check writes into: findings with the
// position of the key they concern, listens and groups. Records live in
// deques, so the pointers handed out stay valid while more is reported.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelq/devices.h"
#include "zelq/logger.h"

namespace {

// Collects what a configuration check reports about one section and hands it back through a C
// interface. The reporting functions copy their texts into records of the report, and keep adds
// the file and line found in the section. A finding or listen also carries a view, a plain struct
// whose pointers lead to the record's own strings. Reading goes by index, with null past the end,
// and what is read is gone after zelq_check_report_free. An allocation that fails while reporting
// is logged and costs that one record, not the check.
struct Finding {
	std::string key;
	std::string value;
	bool has_value = false;
	std::string reason;
	std::string file;
	bool unknown_key = false;
	std::string meant;  // "" for none
	zelq_check_finding view{};
};

struct Listen {
	std::string key;
	zelq_check_listen view{};
};

std::string formatted(const char *fmt, va_list args)
{
	va_list copy;
	// The first vsnprintf uses up the list it is given, so it measures on a copy and args stays
	// fresh for the second pass.
	va_copy(copy, args);
	char small[256];
	const int length = std::vsnprintf(small, sizeof(small), fmt, copy);
	va_end(copy);
	if (length < 0)
		return "";
	// vsnprintf returns the length without the terminator: 255 characters still fit the 256 bytes,
	// 256 do not and are formatted again into a string of the exact size.
	if (static_cast<size_t>(length) < sizeof(small))
		return std::string(small, static_cast<size_t>(length));
	std::string text(static_cast<size_t>(length), '\0');
	std::vsnprintf(text.data(), text.size() + 1, fmt, args);
	return text;
}

}  // namespace

struct zelq_check_report {
	// Borrowed, not owned: its variables are read at each finding and first_of holds views of
	// their names, so it must outlive the last finding reported.
	const zelq_category *config;
	std::deque<Finding> findings;
	std::deque<Listen> listens;
	std::deque<std::string> groups;
	// Each key's first variable, made at the first finding: a section of
	// many unknown keys is then judged in linear time, not by a walk of the
	// section per finding.
	std::unordered_map<std::string_view, const zelq_variable *> first_of;

	// Built whole before it is kept, so a failure keeps nothing half made;
	// the view points into the kept copy.
	void add(zelq_check_severity severity, const char *key, const char *value, const char *fmt, va_list args)
	{
		Finding made;
		made.key = key ? key : "?";
		// Keeps a null value apart from an empty one: the view gives null for the first and an
		// empty string for the second.
		made.has_value = value != nullptr;
		made.value = value ? value : "";
		made.reason = fmt ? formatted(fmt, args) : "";
		keep(severity, std::move(made));
	}

	void add_unknown(const char *key, const char *meant)
	{
		Finding made;
		made.key = key ? key : "?";
		// The caller passes no value here, so the one written in the section is looked up; for a
		// key given twice that is the first.
		const zelq_variable *v = first(made.key);
		made.has_value = v && v->value;
		made.value = made.has_value ? v->value : "";
		made.unknown_key = true;
		made.meant = meant ? meant : "";
		keep(ZELQ_CHECK_MISTAKE, std::move(made));
	}

private:
	// What zelq_variable_get finds, through the index.
	const zelq_variable *first(const std::string &key)
	{
		// emplace leaves an existing entry alone, so of 'port = 1' and 'port = 2' the first stays.
		// Once filled, the index is not built again, and variables appended later are not found.
		if (first_of.empty())
			for (const zelq_variable *v = zelq_category_first(config); v; v = v->next)
				if (v->name)
					first_of.emplace(v->name, v);
		const auto it = first_of.find(key);
		return it == first_of.end() ? nullptr : it->second;
	}

	void keep(zelq_check_severity severity, Finding made)
	{
		made.file = zelq_category_file(config);
		int line = zelq_category_lineno(config);
		if (const zelq_variable *v = first(made.key); v && v->file && *v->file) {
			made.file = v->file;
			line = v->lineno;
		}
		Finding &f = findings.emplace_back(std::move(made));
		// The pointers are taken only after the move into the deque: a short string lives inside
		// its object, so addresses taken from made would not survive.
		f.view = zelq_check_finding{severity, f.key.c_str(), f.has_value ? f.value.c_str() : nullptr,
			f.reason.c_str(), f.file.c_str(), line, f.unknown_key ? 1 : 0,
			f.meant.empty() ? nullptr : f.meant.c_str()};
	}
};

namespace {

void report_finding(zelq_check_report *report, zelq_check_severity severity, const char *key, const char *value,
	const char *fmt, va_list args)
{
	if (!report)
		return;
	try {
		report->add(severity, key, value, fmt, args);
	} catch (const std::exception &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory in a configuration check: '%s' not reported\n",
			key ? key : "?");
	}
}

template <typename Record>
const Record *at(const std::deque<Record> &records, size_t index)
{
	return index < records.size() ? &records[index] : nullptr;
}

}  // namespace

ZELQ_API void zelq_check_report_mistake(struct zelq_check_report *report, const char *key, const char *value,
	const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	report_finding(report, ZELQ_CHECK_MISTAKE, key, value, fmt, args);
	va_end(args);
}

ZELQ_API void zelq_check_report_warning(struct zelq_check_report *report, const char *key, const char *value,
	const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	report_finding(report, ZELQ_CHECK_WARNING, key, value, fmt, args);
	va_end(args);
}

ZELQ_API void zelq_check_report_unknown_key(struct zelq_check_report *report, const char *key, const char *meant)
{
	if (!report)
		return;
	try {
		report->add_unknown(key, meant);
	} catch (const std::exception &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory in a configuration check: '%s' not reported\n",
			key ? key : "?");
	}
}

ZELQ_API void zelq_check_report_listen(struct zelq_check_report *report, const char *key,
	enum zelq_listen_protocol protocol, unsigned int port)
{
	if (!report)
		return;
	try {
		Listen &listen = report->listens.emplace_back(Listen{key ? key : "?", {}});
		// Set in a second step because the key pointer must come from the stored record, not from
		// the temporary.
		listen.view = zelq_check_listen{listen.key.c_str(), protocol, port};
	} catch (const std::exception &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory in a configuration check: a listen not reported\n");
	}
}

ZELQ_API void zelq_check_report_group(struct zelq_check_report *report, const char *group)
{
	// A missing key is stored as '?', but a missing group names nothing and is dropped.
	if (!report || !group)
		return;
	try {
		report->groups.emplace_back(group);
	} catch (const std::exception &) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory in a configuration check: a group not reported\n");
	}
}

ZELQ_API struct zelq_check_report *zelq_check_report_new(const struct zelq_category *config)
{
	if (!config) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "A check report needs the configuration it checks\n");
		return nullptr;
	}
	auto *report = new (std::nothrow) zelq_check_report{config, {}, {}, {}, {}};
	if (!report)
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Out of memory for a configuration check\n");
	return report;
}

ZELQ_API void zelq_check_report_free(struct zelq_check_report *report)
{
	delete report;
}

ZELQ_API const struct zelq_check_finding *zelq_check_report_finding(const struct zelq_check_report *report,
	size_t index)
{
	const Finding *f = report ? at(report->findings, index) : nullptr;
	return f ? &f->view : nullptr;
}

ZELQ_API const struct zelq_check_listen *zelq_check_report_listen_at(const struct zelq_check_report *report,
	size_t index)
{
	const Listen *l = report ? at(report->listens, index) : nullptr;
	return l ? &l->view : nullptr;
}

ZELQ_API const char *zelq_check_report_group_at(const struct zelq_check_report *report, size_t index)
{
	const std::string *g = report ? at(report->groups, index) : nullptr;
	return g ? g->c_str() : nullptr;
}

ZELQ_API const char *zelq_listen_protocol_name(enum zelq_listen_protocol protocol)
{
	switch (protocol) {
	case ZELQ_LISTEN_UDP: return "udp";
	case ZELQ_LISTEN_TCP: return "tcp";
	case ZELQ_LISTEN_TLS: return "tls";
	}
	// Reached only by a value outside the three cases; with no default label the compiler can
	// still warn about an enumerator not handled.
	return "?";
}
