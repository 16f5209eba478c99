// XML documents and XPath queries over libxml2, for text from the network.
//
// Every thread keeps one parser context, one XPath context and its compiled
// expressions, so a datagram costs one parse and the evaluation of already
// compiled queries: no context set-up and no compile per message. A path of
// local-name steps from the root, the sensor's kind of query, is walked over
// the tree directly rather than through libxml2's interpreter (which costs
// as much as a fifth of the parse for it); libxml2 evaluates every other
// expression.
//
// Hostile input: the parser never touches the network, never loads a DTD,
// never substitutes entities and keeps its size limits. A DOCTYPE is refused
// outright: the SAX hook for it stops the parser before an internal subset is
// even read, so entity tricks (billion laughs, external files) never start.
// libxml2's complaints go to the host log at debug level and nowhere else.
#include "zelq/xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "zelq/logger.h"

namespace {

// COMPACT keeps short texts inside their nodes (fewer allocations); the
// trees are only read, never changed, so that is safe.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT;

// A reused parser context keeps one name dictionary across documents; names
// from the network would grow it without bound (and past libxml2's limit
// every parse fails), so the context is renewed once its names take this
// many bytes.
constexpr size_t kMaxDictBytes = 1u << 20;

// Texts up to this size are parsed from a per-thread copy with a NUL behind
// it, read in place by the parser; larger ones take libxml2's own copy.
constexpr size_t kMaxInPlaceBytes = size_t{64} * 1024;

// Expressions come from code, not input; the bound only guards a caller that
// builds expression texts on the fly.
constexpr size_t kMaxCachedExpressions = 256;

struct ParserCtxtFree {
	void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct XPathCtxtFree {
	void operator()(xmlXPathContextPtr ctxt) const { xmlXPathFreeContext(ctxt); }
};
struct CompExprFree {
	void operator()(xmlXPathCompExprPtr comp) const { xmlXPathFreeCompExpr(comp); }
};
using ParserCtxt = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;
using XPathCtxt = std::unique_ptr<xmlXPathContext, XPathCtxtFree>;
using CompExpr = std::unique_ptr<xmlXPathCompExpr, CompExprFree>;

// An expression as compiled by libxml2, and, when it is nothing but child
// steps from the root that each keep the elements of one local name
// ("/*[local-name() = 'event']/*[local-name() = 'point']", the shape the
// sensor asks for), those names: such a path is walked directly.
struct Expression {
	CompExpr comp;
	std::vector<std::string> local_names;
};

struct TransparentHash {
	using is_transparent = void;
	size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

void log_libxml_error(void *, xmlErrorPtr error)
{
	if (!error || !zelq::internal::host_debug_enabled(__FILE__))
		return;
	std::string_view message = error->message ? error->message : "(no message)";
	while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
		message.remove_suffix(1);
	zelq_log(ZELQ_LOG_DEBUG, ZELQ_HERE, "XML: line %d, column %d: %.*s\n", error->line, error->int2,
		static_cast<int>(message.size()), message.data());
}

// libxml2 writes unstructured messages to stderr unless told otherwise.
void drop_generic_error(void *, const char *, ...) {}

void refuse_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *);

struct ThreadXml {
	ParserCtxt parser;
	XPathCtxt xpath;
	std::unordered_map<std::string, Expression, TransparentHash, std::equal_to<>> compiled;
	// Node lists of a local-name path walk, kept to spare their allocations.
	std::vector<xmlNodePtr> step_nodes;
	std::vector<xmlNodePtr> next_nodes;
	std::unique_ptr<char[]> text_copy;
	size_t text_copy_size = 0;
	bool saw_doctype = false;

	ThreadXml()
	{
		xmlSetStructuredErrorFunc(nullptr, log_libxml_error);
		xmlSetGenericErrorFunc(nullptr, drop_generic_error);
		xpath.reset(xmlXPathNewContext(nullptr));
		if (xpath) {
			xpath->error = log_libxml_error;
			// Reuse XPath result objects and node sets across queries
			// instead of allocating them afresh for every datagram.
			xmlXPathContextSetCache(xpath.get(), 1, -1, 0);
		}
	}

	// A fresh parser context whose DOCTYPE hook refuses the document.
	bool renew_parser()
	{
		parser.reset(xmlNewParserCtxt());
		if (!parser)
			return false;
		parser->_private = this;
		parser->sax->internalSubset = refuse_doctype;
		parser->sax->serror = log_libxml_error;
		return true;
	}

	xmlParserCtxtPtr parser_for_next_document()
	{
		if (parser && parser->dict && xmlDictGetUsage(parser->dict) > kMaxDictBytes)
			parser.reset();
		if (!parser && !renew_parser())
			return nullptr;
		saw_doctype = false;
		return parser.get();
	}

	// `size` bytes of `text` with a NUL behind them, in memory of this
	// thread; null when that memory cannot be had.
	const char *terminated_copy(const char *text, size_t size)
	{
		if (text_copy_size < size + 1) {
			size_t capacity = 2048;
			while (capacity < size + 1)
				capacity *= 2;
			text_copy.reset(new (std::nothrow) char[capacity]);
			text_copy_size = text_copy ? capacity : 0;
			if (!text_copy)
				return nullptr;
		}
		memcpy(text_copy.get(), text, size);
		text_copy[size] = '\0';
		return text_copy.get();
	}

	const Expression *compiled_expression(const char *text)
	{
		std::string_view key(text);
		if (auto found = compiled.find(key); found != compiled.end())
			return &found->second;
		CompExpr comp(xmlXPathCtxtCompile(xpath.get(), reinterpret_cast<const xmlChar *>(text)));
		if (!comp)
			return nullptr;
		if (compiled.size() >= kMaxCachedExpressions)
			compiled.clear();
		Expression expression{std::move(comp), local_name_path(key)};
		return &compiled.emplace(std::string(key), std::move(expression)).first->second;
	}

	// The names of a path written exactly as "/*[local-name() = 'NAME']"
	// steps, one after another; empty for any other text, which libxml2
	// alone evaluates.
	static std::vector<std::string> local_name_path(std::string_view text)
	{
		constexpr std::string_view kOpen = "/*[local-name() = '";
		constexpr std::string_view kClose = "']";
		std::vector<std::string> names;
		while (!text.empty()) {
			if (!text.starts_with(kOpen))
				return {};
			text.remove_prefix(kOpen.size());
			const size_t quote = text.find('\'');
			if (quote == 0 || quote == std::string_view::npos)
				return {};
			names.emplace_back(text.substr(0, quote));
			text.remove_prefix(quote);
			if (!text.starts_with(kClose))
				return {};
			text.remove_prefix(kClose.size());
		}
		return names;
	}
};

void refuse_doctype(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
	auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
	static_cast<ThreadXml *>(parser->_private)->saw_doctype = true;
	xmlStopParser(parser);
}

void init_libxml_once()
{
	static std::once_flag once;
	std::call_once(once, [] { xmlInitParser(); });
}

ThreadXml &thread_xml()
{
	init_libxml_once();
	thread_local ThreadXml state;
	return state;
}

void count_document(bool parsed)
{
	zelq::internal::count_host(parsed ? zelq::internal::HostCount::xml_parsed : zelq::internal::HostCount::xml_failed);
}

void debug_refusal(const char *reason)
{
	if (zelq::internal::host_debug_enabled(__FILE__))
		zelq_log(ZELQ_LOG_DEBUG, ZELQ_HERE, "XML text refused: %s\n", reason);
}

xmlDocPtr refuse(xmlDocPtr doc, const char *reason)
{
	if (doc)
		xmlFreeDoc(doc);
	debug_refusal(reason);
	count_document(false);
	return nullptr;
}

bool is_utf8_name(std::string_view name)
{
	auto equals_ignoring_case = [name](std::string_view lower) {
		if (name.size() != lower.size())
			return false;
		for (size_t i = 0; i < name.size(); ++i)
			if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i])
				return false;
		return true;
	};
	return equals_ignoring_case("utf-8") || equals_ignoring_case("utf8");
}

// Whether the parser would read `text` as UTF-8 from the first byte to the
// last: it starts with '<' and a byte that is not NUL (no UTF-16 or UCS-4
// guess, no byte order mark), and an XML declaration, if any, names no
// encoding or UTF-8. Only such a text may be parsed in place: a text that
// switches encodings is converted through buffers that an in-place input
// cannot refill.
bool reads_as_utf8(const char *text, size_t size)
{
	if (size < 2 || text[0] != '<' || text[1] == '\0')
		return false;
	constexpr std::string_view kDeclStart = "<?xml";
	const std::string_view all(text, size);
	if (!all.starts_with(kDeclStart))
		return true;
	std::string_view decl = all.substr(0, all.find('>'));
	const size_t at = decl.find("encoding");
	if (at == std::string_view::npos)
		return true;
	decl.remove_prefix(at + 8);
	auto skip_blanks = [&decl] {
		while (!decl.empty() && (decl[0] == ' ' || decl[0] == '\t' || decl[0] == '\r' || decl[0] == '\n'))
			decl.remove_prefix(1);
	};
	skip_blanks();
	if (decl.empty() || decl[0] != '=')
		return false;
	decl.remove_prefix(1);
	skip_blanks();
	if (decl.empty() || (decl[0] != '"' && decl[0] != '\''))
		return false;
	const char quote = decl[0];
	decl.remove_prefix(1);
	const std::string_view name = decl.substr(0, decl.find(quote));
	return name.size() < decl.size() && is_utf8_name(name);
}

// libxml2's memory input copies the text into an 8 kB buffer and, near its
// end, tries to refill it at nearly every step. An input stream with no
// buffer behind it, over a NUL-terminated copy, is read in place: nothing
// to refill, nothing to shrink. (A static buffer would not do: shrinking one
// moves the parser's position without the bytes, so texts of more than a
// few hundred bytes are misread.) The steps are those of xmlCtxtReadMemory
// with the input swapped. Only texts without a NUL byte come here, so the
// parser sees exactly the bytes it would have seen; a document that still
// ended up converting its encoding is parsed again the ordinary way.
xmlDocPtr read_in_place(ThreadXml &state, xmlParserCtxtPtr parser, const char *buffer, size_t size, bool &retry)
{
	const char *text = state.terminated_copy(buffer, size);
	retry = !text;
	if (!text)
		return nullptr;
	xmlCtxtReset(parser);
	xmlParserInputPtr stream = xmlNewInputStream(parser);
	if (!stream)
		return nullptr;
	stream->base = reinterpret_cast<const xmlChar *>(text);
	stream->cur = stream->base;
	stream->length = static_cast<int>(size);
	stream->end = stream->base + size;
	inputPush(parser, stream);
	xmlCtxtUseOptions(parser, kParseOptions);
	xmlParseDocument(parser);
	xmlDocPtr doc = parser->myDoc;
	parser->myDoc = nullptr;
	if (doc && !parser->wellFormed) {
		xmlFreeDoc(doc);
		doc = nullptr;
	}
	// An input without a buffer cannot switch encodings, and libxml2 then
	// carries on as if in UTF-8; so any encoding named that is not UTF-8
	// sends the text the ordinary way.
	const bool named_encoding = (parser->input && parser->input->encoding) ||
		(parser->encoding && !is_utf8_name(reinterpret_cast<const char *>(parser->encoding)));
	if (!state.saw_doctype && named_encoding) {
		if (doc)
			xmlFreeDoc(doc);
		retry = true;
		return nullptr;
	}
	return doc;
}

xmlDocPtr parse_document(const char *buffer, size_t size)
{
	if (!buffer || size > static_cast<size_t>(INT_MAX))
		return refuse(nullptr, buffer ? "text too large" : "no text");
	ThreadXml &state = thread_xml();
	xmlParserCtxtPtr parser = state.parser_for_next_document();
	if (!parser) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot create an XML parser context\n");
		return nullptr;
	}
	bool retry = true;
	xmlDocPtr doc = nullptr;
	if (size <= kMaxInPlaceBytes && !memchr(buffer, 0, size) && reads_as_utf8(buffer, size))
		doc = read_in_place(state, parser, buffer, size, retry);
	if (retry) {
		state.saw_doctype = false;
		doc = xmlCtxtReadMemory(parser, buffer, static_cast<int>(size), nullptr, nullptr, kParseOptions);
	}
	// A stopped parser may still hand back the tree it had begun.
	if (state.saw_doctype || (doc && (doc->intSubset || doc->extSubset)))
		return refuse(doc, "it carries a DOCTYPE");
	if (!doc)
		return refuse(nullptr, "not well-formed XML");
	count_document(true);
	return doc;
}

// What libxml2 would find for a local-name path: from the document node,
// step by step, the element children (child::*) whose local name
// (local-name(), the node's name) equals the step's name, in document order.
// Each step's nodes are children of distinct nodes of one depth, so the list
// is in document order without sorting or duplicates. Null when nothing
// matches; `failed` when memory ran out.
xmlXPathObjectPtr walk_local_name_path(ThreadXml &state, xmlDocPtr doc, const std::vector<std::string> &names,
	bool &failed)
{
	failed = false;
	try {
		std::vector<xmlNodePtr> &nodes = state.step_nodes;
		std::vector<xmlNodePtr> &next = state.next_nodes;
		nodes.assign(1, reinterpret_cast<xmlNodePtr>(doc));
		for (const std::string &name : names) {
			next.clear();
			const auto *wanted = reinterpret_cast<const xmlChar *>(name.c_str());
			for (xmlNodePtr parent : nodes)
				for (xmlNodePtr child = parent->children; child; child = child->next)
					if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, wanted))
						next.push_back(child);
			nodes.swap(next);
			if (nodes.empty())
				return nullptr;
		}
	} catch (const std::bad_alloc &) {
		failed = true;
		return nullptr;
	}
	xmlXPathObjectPtr result = xmlXPathNewNodeSet(state.step_nodes.front());
	if (!result || !result->nodesetval) {
		xmlXPathFreeObject(result);
		failed = true;
		return nullptr;
	}
	for (size_t i = 1; i < state.step_nodes.size(); ++i) {
		if (xmlXPathNodeSetAddUnique(result->nodesetval, state.step_nodes[i]) != 0) {
			xmlXPathFreeObject(result);
			failed = true;
			return nullptr;
		}
	}
	return result;
}

xmlXPathObjectPtr evaluate(xmlDocPtr doc, const char *expression)
{
	ThreadXml &state = thread_xml();
	if (!state.xpath) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot create an XPath context\n");
		return nullptr;
	}
	const Expression *compiled = state.compiled_expression(expression);
	if (!compiled) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Invalid XPath expression '%s'\n", expression);
		return nullptr;
	}
	if (!compiled->local_names.empty()) {
		bool failed = false;
		xmlXPathObjectPtr result = walk_local_name_path(state, doc, compiled->local_names, failed);
		if (!failed)
			return result;
	}
	state.xpath->doc = doc;
	state.xpath->node = reinterpret_cast<xmlNodePtr>(doc);
	xmlXPathObjectPtr result = xmlXPathCompiledEval(compiled->comp.get(), state.xpath.get());
	state.xpath->doc = nullptr;
	state.xpath->node = nullptr;
	return result;
}

bool is_empty_node_set(xmlXPathObjectPtr result)
{
	return result->type != XPATH_NODESET || !result->nodesetval || result->nodesetval->nodeNr <= 0;
}

xmlDocPtr as_doc(zelq_xml_doc *doc) { return reinterpret_cast<xmlDocPtr>(doc); }
xmlNodePtr as_node(zelq_xml_node *node) { return reinterpret_cast<xmlNodePtr>(node); }
xmlXPathObjectPtr as_object(zelq_xml_xpath_results *results) { return reinterpret_cast<xmlXPathObjectPtr>(results); }

}  // namespace

extern "C" {

ZELQ_API struct zelq_xml_doc *zelq_xml_read_memory(const char *buffer, size_t size)
{
	return reinterpret_cast<zelq_xml_doc *>(parse_document(buffer, size));
}

ZELQ_API struct zelq_xml_xpath_results *zelq_xml_query(struct zelq_xml_doc *doc, const char *xpath)
{
	if (!doc || !xpath)
		return nullptr;
	xmlXPathObjectPtr result = evaluate(as_doc(doc), xpath);
	if (!result)
		return nullptr;
	if (is_empty_node_set(result)) {
		xmlXPathFreeObject(result);
		return nullptr;
	}
	return reinterpret_cast<zelq_xml_xpath_results *>(result);
}

ZELQ_API struct zelq_xml_node *zelq_xml_xpath_get_first_result(struct zelq_xml_xpath_results *results)
{
	if (!results || is_empty_node_set(as_object(results)))
		return nullptr;
	return reinterpret_cast<zelq_xml_node *>(as_object(results)->nodesetval->nodeTab[0]);
}

ZELQ_API int zelq_xml_xpath_num_results(struct zelq_xml_xpath_results *results)
{
	if (!results || is_empty_node_set(as_object(results)))
		return 0;
	return as_object(results)->nodesetval->nodeNr;
}

ZELQ_API const char *zelq_xml_get_attribute(struct zelq_xml_node *node, const char *name)
{
	if (!node || !name)
		return nullptr;
	return reinterpret_cast<const char *>(xmlGetProp(as_node(node), reinterpret_cast<const xmlChar *>(name)));
}

ZELQ_API const char *zelq_xml_node_get_name(struct zelq_xml_node *node)
{
	return node ? reinterpret_cast<const char *>(as_node(node)->name) : nullptr;
}

ZELQ_API void zelq_xml_free_attr(const char *attribute)
{
	if (attribute)
		xmlFree(const_cast<char *>(attribute));
}

ZELQ_API void zelq_xml_xpath_results_free(struct zelq_xml_xpath_results *results)
{
	if (results)
		xmlXPathFreeObject(as_object(results));
}

ZELQ_API void zelq_xml_close(struct zelq_xml_doc *doc)
{
	if (doc)
		xmlFreeDoc(as_doc(doc));
}

}
