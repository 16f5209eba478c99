// XML documents and XPath queries over libxml2, for text from the network.
//
// Every thread keeps one parser context, one XPath context and its compiled
// expressions, so a datagram costs one parse and the evaluation of already
// compiled queries: no context set-up and no compile per message.
//
// Hostile input: the parser never touches the network, never loads a DTD,
// never substitutes entities and keeps its size limits. A DOCTYPE is refused
// outright: the SAX hook for it stops the parser before an internal subset is
// even read, so entity tricks (billion laughs, external files) never start.
// libxml2's complaints go to the host log at debug level and nowhere else.
#include "zelq/xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal.h"
#include "zelq/counters.h"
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
	std::unordered_map<std::string, CompExpr, TransparentHash, std::equal_to<>> compiled;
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

	xmlXPathCompExprPtr compiled_expression(const char *text)
	{
		std::string_view key(text);
		if (auto found = compiled.find(key); found != compiled.end())
			return found->second.get();
		CompExpr comp(xmlXPathCtxtCompile(xpath.get(), reinterpret_cast<const xmlChar *>(text)));
		if (!comp)
			return nullptr;
		if (compiled.size() >= kMaxCachedExpressions)
			compiled.clear();
		return compiled.emplace(std::string(key), std::move(comp)).first->second.get();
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
	if (zelq_thread_counters *counters = zelq_thread_counters_current()) {
		if (parsed)
			ZELQ_COUNTER_ADD(counters->xml_parsed, 1);
		else
			ZELQ_COUNTER_ADD(counters->xml_failed, 1);
	}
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
	xmlDocPtr doc = xmlCtxtReadMemory(parser, buffer, static_cast<int>(size), nullptr, nullptr, kParseOptions);
	// A stopped parser may still hand back the tree it had begun.
	if (state.saw_doctype || (doc && (doc->intSubset || doc->extSubset)))
		return refuse(doc, "it carries a DOCTYPE");
	if (!doc)
		return refuse(nullptr, "not well-formed XML");
	count_document(true);
	return doc;
}

xmlXPathObjectPtr evaluate(xmlDocPtr doc, const char *expression)
{
	ThreadXml &state = thread_xml();
	if (!state.xpath) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Cannot create an XPath context\n");
		return nullptr;
	}
	xmlXPathCompExprPtr comp = state.compiled_expression(expression);
	if (!comp) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Invalid XPath expression '%s'\n", expression);
		return nullptr;
	}
	state.xpath->doc = doc;
	state.xpath->node = reinterpret_cast<xmlNodePtr>(doc);
	xmlXPathObjectPtr result = xmlXPathCompiledEval(comp, state.xpath.get());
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
