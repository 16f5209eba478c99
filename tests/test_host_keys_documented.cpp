// One list of keys: zelq.conf(5), docs/configuration.md and the README's key
// tables name every key the host reads and every key the CoT sensor's
// reader knows, in the right place ([general] or a sensor's section), and
// no key that no one reads. A key added to the code fails here until each
// of the three documents names it.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cot_internal.h"
#include "host_config.h"

namespace {

struct Keys {
	std::set<std::string> general;
	std::set<std::string> sensor;
};

std::vector<std::string> lines_of(const std::string &relative)
{
	std::ifstream in(std::string(ZELQ_SOURCE_DIR) + "/" + relative);
	EXPECT_TRUE(in) << relative;
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// What the code reads: the host's keys and the CoT reader's.
Keys known_keys()
{
	Keys keys;
	for (const std::string &key : zelq::host::general_key_names())
		keys.general.insert(key);
	for (const std::string &key : zelq::host::host_sensor_key_names())
		keys.sensor.insert(key);
	for (size_t i = 0; const char *key = cot_settings_key(i); ++i)
		keys.sensor.insert(key);
	return keys;
}

// The words a man page line sets in bold: ".B KEY", ".BR KEY1 \", \" KEY2".
std::vector<std::string> names_in(const std::string &line)
{
	std::vector<std::string> names;
	std::string word;
	bool quoted = false;
	for (size_t i = line.find(' '); i != std::string::npos && i <= line.size(); ++i) {
		const char c = i < line.size() ? line[i] : ' ';
		if (c == '"')
			quoted = !quoted;
		if (!quoted && (std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
			word += c;
			continue;
		}
		if (!word.empty())
			names.push_back(word);
		word.clear();
	}
	return names;
}

// zelq.conf(5): each tagged paragraph (.TP) of GENERAL KEYS and SENSOR KEYS
// names its keys on its first line.
Keys man_page_keys()
{
	Keys keys;
	std::set<std::string> *into = nullptr;
	const std::vector<std::string> lines = lines_of("man/zelq.conf.5");
	for (size_t i = 0; i < lines.size(); ++i) {
		if (lines[i].rfind(".SH ", 0) == 0)
			into = lines[i] == ".SH GENERAL KEYS" ? &keys.general
				: lines[i] == ".SH SENSOR KEYS" ? &keys.sensor
								: nullptr;
		else if (into && lines[i] == ".TP" && i + 1 < lines.size() &&
			(lines[i + 1].rfind(".B ", 0) == 0 || lines[i + 1].rfind(".BR ", 0) == 0))
			for (const std::string &name : names_in(lines[i + 1]))
				into->insert(name);
	}
	return keys;
}

std::string trimmed(const std::string &text)
{
	const size_t first = text.find_first_not_of(' ');
	const size_t last = text.find_last_not_of(' ');
	return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The first cell of a table row: "| `KEY` | ..." or "| `KEY1`, `KEY2` | ...".
std::vector<std::string> row_keys(const std::string &row)
{
	const size_t end = row.find('|', 1);
	std::stringstream cell(row.substr(1, end == std::string::npos ? std::string::npos : end - 1));
	std::vector<std::string> keys;
	for (std::string item; std::getline(cell, item, ',');) {
		item = trimmed(item);
		if (item.size() > 2 && item.front() == '`' && item.back() == '`')
			keys.push_back(item.substr(1, item.size() - 2));
	}
	return keys;
}

// A Markdown file's key tables: those whose first header cell ends in
// "key". A table holds [general] keys when its header or the heading above
// it names [general], else a sensor's.
Keys markdown_keys(const std::string &relative)
{
	Keys keys;
	std::string heading;
	std::set<std::string> *into = nullptr;
	bool in_table = false;
	for (const std::string &line : lines_of(relative)) {
		if (line.rfind("#", 0) == 0)
			heading = line;
		if (line.rfind("|", 0) != 0) {
			in_table = false;
			into = nullptr;
			continue;
		}
		if (!in_table) {
			in_table = true;
			const std::string first = trimmed(line.substr(1, line.find('|', 1) - 1));
			const bool key_table = first.size() >= 3 &&
				(first.compare(first.size() - 3, 3, "key") == 0 || first.compare(first.size() - 3, 3, "Key") == 0);
			const bool general = first.find("[general]") != std::string::npos ||
				heading.find("[general]") != std::string::npos;
			into = key_table ? (general ? &keys.general : &keys.sensor) : nullptr;
			continue;
		}
		if (into)
			for (const std::string &key : row_keys(line))
				into->insert(key);
	}
	return keys;
}

std::string listed(const std::set<std::string> &keys)
{
	std::string text;
	for (const std::string &key : keys)
		text += (text.empty() ? "" : ", ") + key;
	return text.empty() ? "(none)" : text;
}

std::set<std::string> without(const std::set<std::string> &a, const std::set<std::string> &b)
{
	std::set<std::string> out;
	for (const std::string &key : a)
		if (!b.count(key))
			out.insert(key);
	return out;
}

TEST(KeysDocumented, EveryDocumentNamesEveryKeyTheCodeReadsAndNoOther)
{
	const Keys known = known_keys();
	ASSERT_TRUE(known.general.count("audit_db"));
	ASSERT_TRUE(known.sensor.count("UDP_LISTEN_PORT"));
	ASSERT_TRUE(known.sensor.count("interface"));
	const struct {
		const char *document;
		Keys keys;
	} documents[] = {
		{"man/zelq.conf.5", man_page_keys()},
		{"docs/configuration.md", markdown_keys("docs/configuration.md")},
		{"README.md", markdown_keys("README.md")},
	};
	for (const auto &d : documents) {
		SCOPED_TRACE(d.document);
		EXPECT_EQ(listed(without(known.general, d.keys.general)), "(none)") << "[general] keys it does not name";
		EXPECT_EQ(listed(without(d.keys.general, known.general)), "(none)") << "[general] keys no one reads";
		EXPECT_EQ(listed(without(known.sensor, d.keys.sensor)), "(none)") << "sensor keys it does not name";
		EXPECT_EQ(listed(without(d.keys.sensor, known.sensor)), "(none)") << "sensor keys no one reads";
	}
}

}  // namespace
