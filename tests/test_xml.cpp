// The XML service: hostile texts are refused without side effects, the
// sensor's two queries find namespaced roots, and per-thread state holds up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/xml.h"

namespace {

using zelq_test::LogCapture;
using zelq_test::ScopedDebug;
using zelq_test::TempDir;

// Feeds XML texts to the parser through parse(), runs XPath queries on the resulting documents and
// checks the nodes, attributes, counters and messages that come out. Refused texts yield a null
// document, and a query that matches nothing yields a null result. Results point into their
// document, so the tests free them before closing it, while attribute texts are released
// separately. The capture and counter helpers are set up before the parsing they observe and ended
// before their contents are judged.
constexpr const char *kEventQuery = "/*[local-name() = 'event']";
// Only a direct child of the root event matches. Comparing local names makes a declared prefix or
// a default namespace irrelevant.
constexpr const char *kPointQuery = "/*[local-name() = 'event']/*[local-name() = 'point']";

// The length comes from size(), so texts with zero bytes inside, such as the binary and UTF-16
// ones, are handed over whole.
zelq_xml_doc *parse(const std::string &text) { return zelq_xml_read_memory(text.data(), text.size()); }

// Collects whatever is written to file descriptor 2 while it lives.
class StderrCapture {
public:
	// Descriptor 2 itself is redirected, so output that a library writes without going through
	// this program's logger is caught too.
	StderrCapture() : file_(std::tmpfile())
	{
		// Pushes out what was buffered earlier, so that it reaches the real stderr and not the
		// capture file.
		std::fflush(stderr);
		saved_ = dup(2);
		dup2(fileno(file_), 2);
	}
	~StderrCapture()
	{
		restore();
		std::fclose(file_);
	}
	// Ends the capture before reading, so whatever is written to stderr after the first call is
	// not collected. A later call returns the same text again.
	std::string text()
	{
		restore();
		std::string all;
		// The duplicated descriptor shares its file position with file_, which therefore stands at
		// the end of the captured output until it is rewound.
		std::rewind(file_);
		char buf[512];
		size_t n;
		while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0)
			all.append(buf, n);
		return all;
	}

private:
	// Runs from both text() and the destructor; the -1 in saved_ makes the second run do nothing,
	// so the saved descriptor is closed once.
	void restore()
	{
		if (saved_ < 0)
			return;
		// Must come before dup2, or text still buffered for the capture would land on the real
		// stderr.
		std::fflush(stderr);
		dup2(saved_, 2);
		close(saved_);
		saved_ = -1;
	}
	FILE *file_;
	int saved_ = -1;
};

struct HostileCase {
	const char *name;
	std::string text;
};

// The path goes into the external entity and external DTD cases as a file URL, so a parser that
// followed them would find a real file to load.
std::vector<HostileCase> hostile_cases(const std::string &secret_path)
{
	// Each level repeats the one below ten times: lol2 is 10 copies of lol, lol3 is 100 and lol4
	// is 1000, or 3000 characters in the attribute.
	const std::string laughs =
		"<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
		" <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
		" <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
		" <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
		"]>\n<event uid=\"&lol4;\"/>";
	// The binary case gives its length, 11, explicitly: it starts with a zero byte, at which a
	// plain C string would end and turn the case into a second empty one.
	return {
		{"billion laughs", laughs},
		{"external entity",
			"<?xml version=\"1.0\"?><!DOCTYPE event [<!ENTITY xxe SYSTEM \"file://" + secret_path +
				"\">]><event uid=\"&xxe;\">&xxe;</event>"},
		{"external DTD", "<!DOCTYPE event SYSTEM \"file://" + secret_path + "\"><event uid=\"x\"/>"},
		{"DOCTYPE alone", "<!DOCTYPE event>"},
		{"DOCTYPE before a good event", "<!DOCTYPE event><event uid=\"x\"><point lat=\"1\" lon=\"2\"/></event>"},
		{"truncated", "<event version=\"2.0\" uid=\"J-01334\" type=\"a-h-A\"><point lat=\"1\" lo"},
		{"unclosed root", "<event uid=\"x\">"},
		{"not XML", "hello, this is not xml at all"},
		{"empty", ""},
		{"binary", std::string("\x00\xff\xfe<event/>", 11)},
	};
}

class HostileXml : public ::testing::Test {
protected:
	// The file has to exist with a recognisable content, so that its absence from the log means it
	// was not copied there, not that there was nothing to read.
	void SetUp() override { zelq_test::write_file(secret_, "TOPSECRET-CONTENT"); }

	void expect_all_refused()
	{
		for (const auto &c : hostile_cases(secret_)) {
			SCOPED_TRACE(c.name);
			zelq_xml_doc *doc = parse(c.text);
			EXPECT_EQ(doc, nullptr);
			// Does nothing for the expected null, but releases the document if a text was wrongly
			// accepted.
			zelq_xml_close(doc);
		}
	}

	// Declared before secret_, whose initialiser calls dir_.file(); members are initialised in
	// declaration order.
	TempDir dir_;
	std::string secret_ = dir_.file("secret.txt");
};

TEST_F(HostileXml, RefusedSilentlyWithoutDebug)
{
	zelq_test::CounterBlock counters;
	counters.bind();
	StderrCapture err;
	expect_all_refused();
	EXPECT_EQ(err.text(), "");
	counters.unbind();
	// Every case counts as one failure, the empty text included, and none may count as parsed.
	EXPECT_EQ(counters.host().xml_failed, hostile_cases(secret_).size());
	EXPECT_EQ(counters.host().xml_parsed, 0u);
}

TEST_F(HostileXml, ParserMessagesReachOnlyTheDebugLog)
{
	ScopedDebug debug(10);
	LogCapture log;
	// Keeps the logger's own lines off descriptor 2, so that anything the capture finds was
	// written past the logger. It is switched back on before the checks, which may end the test's
	// output early.
	zelq_log_stderr(0);
	StderrCapture err;
	expect_all_refused();
	const std::string written = err.text();
	zelq_log_stderr(1);
	EXPECT_EQ(written, "");
	EXPECT_TRUE(log.contains("XML text refused: it carries a DOCTYPE"));
	EXPECT_TRUE(log.contains("XML: line"));  // a libxml2 message, routed
	EXPECT_FALSE(log.contains("TOPSECRET"));
	// The entity definitions themselves never contain this run of letters; it could only appear in
	// the log if the entities had been expanded.
	EXPECT_FALSE(log.contains("lollollol"));
}

TEST(XmlQuery, SensorQueriesFindNamespacedRootsOnly)
{
	struct Case {
		const char *name;
		const char *text;
		bool event;
		bool point;
	};
	// The two flags are independent: an event without a point as its direct child still satisfies
	// the first query, whereas an event that is not the root satisfies neither.
	const Case cases[] = {
		{"plain", "<event uid=\"u\"><point lat=\"1\" lon=\"2\"/></event>", true, true},
		{"prefixed", "<c:event xmlns:c=\"urn:cot\" uid=\"u\"><c:point lat=\"1\" lon=\"2\"/></c:event>", true, true},
		{"default namespace", "<event xmlns=\"urn:cot\" uid=\"u\"><point lat=\"1\" lon=\"2\"/></event>", true, true},
		{"point as grandchild", "<event uid=\"u\"><detail><point lat=\"1\" lon=\"2\"/></detail></event>", true,
			false},
		{"event not the root", "<wrap><event uid=\"u\"><point lat=\"1\" lon=\"2\"/></event></wrap>", false, false},
		{"no point", "<event uid=\"u\"><detail/></event>", true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelq_xml_doc *doc = parse(c.text);
		ASSERT_NE(doc, nullptr);
		zelq_xml_xpath_results *events = zelq_xml_query(doc, kEventQuery);
		zelq_xml_xpath_results *points = zelq_xml_query(doc, kPointQuery);
		// No match is reported as a null result, not as an empty set, so null alone decides the
		// comparison.
		EXPECT_EQ(events != nullptr, c.event);
		EXPECT_EQ(points != nullptr, c.point);
		if (events) {
			EXPECT_EQ(zelq_xml_xpath_num_results(events), 1);
			// For the prefixed case the root is written c:event, so this also shows that the name
			// is returned without its prefix.
			EXPECT_STREQ(zelq_xml_node_get_name(zelq_xml_xpath_get_first_result(events)), "event");
		}
		zelq_xml_xpath_results_free(points);
		zelq_xml_xpath_results_free(events);
		zelq_xml_close(doc);
	}
}

// Paths of local-name steps are walked over the tree rather than run by
// libxml2; written without the blanks they go to libxml2, which is the judge.
TEST(XmlQuery, LocalNamePathsFindWhatLibxml2Finds)
{
	// Comments, processing instructions, text and CDATA sit between some elements to show that
	// only elements count as steps. Others repeat a name at several depths, differ in case, or
	// spread matches over several parents.
	const char *const documents[] = {
		"<event uid=\"u\"><point lat=\"1\" lon=\"2\"/><detail/></event>",
		"<c:event xmlns:c=\"urn:cot\"><c:point n=\"1\"/><point n=\"2\"/><d:point xmlns:d=\"urn:d\" n=\"3\"/></c:event>",
		"<event xmlns=\"urn:cot\"><point/></event>",
		"<c:event><c:point/></c:event>",  // undeclared prefix: the names keep it
		("<?pi x?><!-- c --><event><!-- c --><?point?>text<![CDATA[<point/>]]><point n=\"1\">"
		 "<point n=\"1.1\"/></point>tail<point n=\"2\"/></event><!-- after -->"),
		"<event><event><point n=\"inner\"/></event><point n=\"outer\"/><x><point/></x></event>",
		"<Event><Point/></Event>",
		"<event><point><a><b/><b/></a><a><b/></a></point><point><a><b/></a></point></event>",
		"<e\xc3\xa9v\xc3\xa9nement><point/></e\xc3\xa9v\xc3\xa9nement>",
	};
	// Both members of a pair are the same path and differ only in the blanks around the equals
	// sign. The name ending in a bracket checks that a bracket inside the quotes does not close
	// the step.
	const struct {
		const char *walked;
		const char *interpreted;
	} paths[] = {
		{"/*[local-name() = 'event']", "/*[local-name()='event']"},
		{"/*[local-name() = 'event']/*[local-name() = 'point']", "/*[local-name()='event']/*[local-name()='point']"},
		{"/*[local-name() = 'c:event']/*[local-name() = 'c:point']", "/*[local-name()='c:event']/*[local-name()='c:point']"},
		{"/*[local-name() = 'event']/*[local-name() = 'point']/*[local-name() = 'a']/*[local-name() = 'b']",
			"/*[local-name()='event']/*[local-name()='point']/*[local-name()='a']/*[local-name()='b']"},
		{"/*[local-name() = 'point']", "/*[local-name()='point']"},
		{"/*[local-name() = 'e\xc3\xa9v\xc3\xa9nement']/*[local-name() = 'point']",
			"/*[local-name()='e\xc3\xa9v\xc3\xa9nement']/*[local-name()='point']"},
		{"/*[local-name() = 'event]']", "/*[local-name()='event]']"},
	};
	size_t matched = 0;
	for (const char *text : documents) {
		zelq_xml_doc *doc = parse(text);
		ASSERT_NE(doc, nullptr) << text;
		for (const auto &path : paths) {
			SCOPED_TRACE(std::string(text) + " with " + path.walked);
			zelq_xml_xpath_results *walked = zelq_xml_query(doc, path.walked);
			zelq_xml_xpath_results *interpreted = zelq_xml_query(doc, path.interpreted);
			EXPECT_EQ(walked != nullptr, interpreted != nullptr);
			EXPECT_EQ(zelq_xml_xpath_num_results(walked), zelq_xml_xpath_num_results(interpreted));
			// Both queries run on the same document, so equal pointers mean the very same node,
			// not merely one with an equal name.
			EXPECT_EQ(zelq_xml_xpath_get_first_result(walked), zelq_xml_xpath_get_first_result(interpreted));
			matched += walked != nullptr;
			zelq_xml_xpath_results_free(walked);
			zelq_xml_xpath_results_free(interpreted);
		}
		zelq_xml_close(doc);
	}
	EXPECT_GE(matched, 12u);  // the table must not compare empty sets only
}

TEST(XmlQuery, AttributesAreCopiesReleasedOneByOne)
{
	zelq_xml_doc *doc = parse(
		"<event uid=\"J-01334\" type=\"a-h-A-M-F-U-M\"><point lat=\"48.85837\" lon=\"2.294481\"/></event>");
	ASSERT_NE(doc, nullptr);
	zelq_xml_xpath_results *events = zelq_xml_query(doc, kEventQuery);
	zelq_xml_xpath_results *points = zelq_xml_query(doc, kPointQuery);
	ASSERT_NE(events, nullptr);
	ASSERT_NE(points, nullptr);
	zelq_xml_node *event = zelq_xml_xpath_get_first_result(events);
	zelq_xml_node *point = zelq_xml_xpath_get_first_result(points);
	const char *uid = zelq_xml_get_attribute(event, "uid");
	const char *type = zelq_xml_get_attribute(event, "type");
	const char *lat = zelq_xml_get_attribute(point, "lat");
	const char *lon = zelq_xml_get_attribute(point, "lon");
	// A missing attribute gives null, which differs from an attribute with an empty value.
	EXPECT_EQ(zelq_xml_get_attribute(point, "hae"), nullptr);
	EXPECT_STREQ(uid, "J-01334");
	EXPECT_STREQ(type, "a-h-A-M-F-U-M");
	EXPECT_STREQ(lat, "48.85837");
	EXPECT_STREQ(lon, "2.294481");
	zelq_xml_free_attr(uid);
	zelq_xml_free_attr(type);
	// Results and the document go first: attribute texts are the caller's own.
	zelq_xml_xpath_results_free(points);
	zelq_xml_xpath_results_free(events);
	zelq_xml_close(doc);
	// Read after the document is closed, which would fail if the text still pointed into the tree.
	EXPECT_STREQ(lat, "48.85837");
	zelq_xml_free_attr(lat);
	zelq_xml_free_attr(lon);
	// The three release functions accept null, which lets callers free results without testing
	// them first.
	zelq_xml_free_attr(nullptr);
	zelq_xml_xpath_results_free(nullptr);
	zelq_xml_close(nullptr);
}

// Texts in UTF-8 are read in place; every other encoding goes through
// libxml2's converting input. Either way the attribute comes out as UTF-8,
// however far into the text it sits, and trailing junk is still refused.
TEST(XmlParser, EncodingsReadTheWholeText)
{
	// Moves the attribute some 400 bytes into the text, so a reader that handles only the
	// beginning would miss it.
	const std::string pad(400, ' ');
	// The same word in both encodings: the last letter is the single byte E9 in ISO-8859-1 and the
	// pair C3 A9 in UTF-8.
	const std::string latin1_uid = "Caf\xe9";
	const std::string utf8_uid = "Caf\xc3\xa9";
	// Puts the byte order mark FF FE first and a zero byte after each character, so "u" becomes 75
	// 00. This is right for ASCII input only.
	auto utf16le = [](const std::string &ascii) {
		std::string out = "\xff\xfe";
		for (char c : ascii) {
			out += c;
			out += '\0';
		}
		return out;
	};
	struct Case {
		const char *name;
		std::string text;
		const char *uid;  // null: refused
	};
	// The expected values point into utf8_uid, which must outlive this table.
	const Case cases[] = {
		{"plain", "<event" + pad + " uid=\"" + utf8_uid + "\"/>", utf8_uid.c_str()},
		{"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<event" + pad +
				" uid=\"" + utf8_uid + "\"/>",
			utf8_uid.c_str()},
		{"declared utf8, single quotes", "<?xml version='1.0' encoding = 'utf8'?><event uid=\"" + utf8_uid + "\"/>",
			utf8_uid.c_str()},
		{"declaration without encoding", "<?xml version=\"1.0\"?><event" + pad + " uid=\"u\"/>", "u"},
		{"declared ISO-8859-1, value past the first line",
			"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><event" + pad + " uid=\"" + latin1_uid + "\"/>",
			utf8_uid.c_str()},
		{"declared ISO-8859-1, junk after the root",
			"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><event uid=\"u\"/>" + pad + "<junk", nullptr},
		{"UTF-16 with byte order mark", utf16le("<event" + pad + " uid=\"u\"/>"), "u"},
		{"UTF-8 byte order mark", "\xef\xbb\xbf<event uid=\"" + utf8_uid + "\"/>", utf8_uid.c_str()},
		{"invalid UTF-8", "<event uid=\"\xe9\"/>", nullptr},
		{"declared UTF-8, junk after the root", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><event/>" + pad + "<x",
			nullptr},
		{"declared UTF-16, UTF-8 content", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><event uid=\"u\"/>", nullptr},
		{"declared ISO-8859-1 without a blank before",
			"<?xml version=\"1.0\"encoding=\"ISO-8859-1\"?><event uid=\"" + latin1_uid + "\"/>", nullptr},
		{"unsupported encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?><event uid=\"u\"/>", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelq_xml_doc *doc = parse(c.text);
		// Compares the two as booleans, so both an unexpected refusal and an unexpected acceptance
		// stop the test before the document is used.
		ASSERT_EQ(doc != nullptr, c.uid != nullptr);
		if (!doc)
			continue;
		zelq_xml_xpath_results *events = zelq_xml_query(doc, kEventQuery);
		const char *uid = zelq_xml_get_attribute(zelq_xml_xpath_get_first_result(events), "uid");
		EXPECT_STREQ(uid, c.uid);
		zelq_xml_free_attr(uid);
		zelq_xml_xpath_results_free(events);
		zelq_xml_close(doc);
	}
}

// Texts longer than the parser's look-ahead window are read once, from
// start to end: every element is found once, and a root left open at the
// end is refused however long the text.
TEST(XmlParser, LongTextsAreReadOnceToTheEnd)
{
	// The sizes grow from a few hundred bytes to several thousand: 10 points make 10 times 26
	// bytes of body plus 23 for the event tags, 283 in all.
	for (size_t points : {10u, 40u, 90u, 300u}) {
		std::string body;
		for (size_t i = 0; i < points; ++i)
			body += "<point n=\"" + std::to_string(i) + "\"/>text &gt; " + std::to_string(i) + "\n";
		const std::string closed = "<event uid=\"u\">" + body + "</event>";
		SCOPED_TRACE(closed.size());
		zelq_xml_doc *doc = parse(closed);
		ASSERT_NE(doc, nullptr);
		zelq_xml_xpath_results *found = zelq_xml_query(doc, kPointQuery);
		EXPECT_EQ(zelq_xml_xpath_num_results(found), static_cast<int>(points));
		zelq_xml_xpath_results_free(found);
		zelq_xml_close(doc);
		EXPECT_EQ(parse("<event uid=\"u\">" + body), nullptr);
		// Cut inside the end tag itself, whereas the text before it has no end tag at all.
		EXPECT_EQ(parse("<event uid=\"u\">" + body + "</event"), nullptr);
	}
}

// The parser reads the given bytes only: no NUL behind them is needed, and
// the bytes after them are not part of the document.
TEST(XmlParser, ReadsExactlyTheGivenBytes)
{
	const std::string text = "<event uid=\"u\"/><junk";
	const size_t size = text.find("<junk");
	// Sized to the 16 bytes of the event element, so no terminator follows the text within the
	// allocation.
	auto bytes = std::make_unique<char[]>(size);
	memcpy(bytes.get(), text.data(), size);
	zelq_xml_doc *doc = zelq_xml_read_memory(bytes.get(), size);
	EXPECT_NE(doc, nullptr);
	zelq_xml_close(doc);
	// The full text is refused, which proves that the bytes left out above would have mattered had
	// they been read.
	EXPECT_EQ(zelq_xml_read_memory(text.data(), text.size()), nullptr);
}

// Both documents are open at once on one thread, and are closed in the reverse of the order they
// were made, so neither may depend on the other.
TEST(XmlParser, DocumentsOutliveTheParsesAfterThem)
{
	zelq_xml_doc *first = parse("<event uid=\"first\"/>");
	zelq_xml_doc *second = parse("<event uid=\"other\"/>");
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	for (auto [doc, uid] : {std::pair{first, "first"}, std::pair{second, "other"}}) {
		zelq_xml_xpath_results *events = zelq_xml_query(doc, kEventQuery);
		const char *value = zelq_xml_get_attribute(zelq_xml_xpath_get_first_result(events), "uid");
		EXPECT_STREQ(value, uid);
		zelq_xml_free_attr(value);
		zelq_xml_xpath_results_free(events);
	}
	zelq_xml_close(second);
	zelq_xml_close(first);
}

TEST(XmlQuery, InvalidExpressionIsLoggedAndYieldsNothing)
{
	LogCapture log;
	zelq_xml_doc *doc = parse("<event/>");
	ASSERT_NE(doc, nullptr);
	// The predicate is never closed, so the expression cannot be compiled.
	EXPECT_EQ(zelq_xml_query(doc, "/*[local-name() = "), nullptr);
	EXPECT_TRUE(log.contains("Invalid XPath expression"));
	// A valid expression, but its value is a number, so there are no nodes to return.
	EXPECT_EQ(zelq_xml_query(doc, "count(/*)"), nullptr);  // not a node set
	zelq_xml_close(doc);
}

TEST(XmlParser, ManyDistinctNamesDoNotWearOutTheThreadsParser)
{
	// Each document brings new element names into the reused parser's
	// dictionary; a sender must not be able to fill it up for good.
	// 3,000 names of 10 kB go well past what libxml2 lets one dictionary hold.
	const std::string filler(10000, 'n');
	for (int i = 0; i < 3000; ++i) {
		// The index makes each name new: e0 to e2999 plus the filler is a little over 10,000 bytes
		// each, about 30 MB in total.
		const std::string text = "<e" + std::to_string(i) + filler + "/>";
		zelq_xml_doc *doc = parse(text);
		ASSERT_NE(doc, nullptr) << text;
		zelq_xml_close(doc);
	}
	zelq_xml_doc *doc = parse("<event uid=\"u\"/>");
	EXPECT_NE(doc, nullptr);
	zelq_xml_close(doc);
}

TEST(XmlParser, ThreadsParseAndQueryAtOnce)
{
	std::vector<std::thread> threads;
	// One slot per thread, allocated up front; each thread writes only its own, so no lock is
	// needed, and the sums are read after the joins.
	std::vector<int> found(4, 0);
	for (size_t t = 0; t < 4; ++t) {
		// The index is captured by value because the loop goes on changing it while the threads
		// run.
		threads.emplace_back([t, &found] {
			// Bound inside the thread, so it counts that thread's parses only: 200 are expected,
			// not the 800 of all four.
			zelq_test::CounterBlock counters;
			counters.bind();
			for (int i = 0; i < 200; ++i) {
				const std::string text = "<event uid=\"t" + std::to_string(t) + "-" + std::to_string(i) +
					"\"><point lat=\"1\" lon=\"2\"/></event>";
				zelq_xml_doc *doc = parse(text);
				zelq_xml_xpath_results *points = zelq_xml_query(doc, kPointQuery);
				found[t] += points != nullptr;
				zelq_xml_xpath_results_free(points);
				zelq_xml_close(doc);
			}
			counters.unbind();
			EXPECT_EQ(counters.host().xml_parsed, 200u);
		});
	}
	for (auto &thread : threads)
		thread.join();
	for (int n : found)
		EXPECT_EQ(n, 200);
}

}  // namespace
