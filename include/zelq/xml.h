/*
 * XML documents and XPath 1.0 queries for network input.
 *
 * Parsing is safe for hostile input: no network access, no external entities
 * or DTD loading, no entity substitution, no huge-document mode, and a
 * document that carries a DOCTYPE at all is refused. Parser complaints go to
 * the host log at debug level.
 *
 * Ownership: the caller owns every document (zelq_xml_close), result set
 * (zelq_xml_xpath_results_free) and attribute text (zelq_xml_free_attr); each
 * release takes null. A node belongs to its document. A result set must be
 * freed before its document is closed.
 *
 * Thread safety: any thread; each thread keeps its own parser and XPath
 * contexts and compiled expressions, and a document is used by one thread.
 */
#ifndef ZELQ_XML_H
#define ZELQ_XML_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_xml_doc;
struct zelq_xml_node;
struct zelq_xml_xpath_results;

/* Parses `size` bytes; null for text that is not well-formed XML or that
 * carries a DOCTYPE. */
ZELQ_API struct zelq_xml_doc *zelq_xml_read_memory(const char *buffer, size_t size);

/* Evaluates an XPath 1.0 expression; null when nothing matches or the
 * expression is invalid (logged). */
ZELQ_API struct zelq_xml_xpath_results *zelq_xml_query(struct zelq_xml_doc *doc, const char *xpath);

/* The first node of a result set, or null. */
ZELQ_API struct zelq_xml_node *zelq_xml_xpath_get_first_result(struct zelq_xml_xpath_results *results);

/* Number of nodes in a result set. */
ZELQ_API int zelq_xml_xpath_num_results(struct zelq_xml_xpath_results *results);

/* A copy of the attribute's value, owned by the caller (zelq_xml_free_attr),
 * or null when the node has no such attribute. */
ZELQ_API const char *zelq_xml_get_attribute(struct zelq_xml_node *node, const char *name);

/* The node's element name, owned by the document. */
ZELQ_API const char *zelq_xml_node_get_name(struct zelq_xml_node *node);

ZELQ_API void zelq_xml_free_attr(const char *attribute);
ZELQ_API void zelq_xml_xpath_results_free(struct zelq_xml_xpath_results *results);
ZELQ_API void zelq_xml_close(struct zelq_xml_doc *doc);

ZELQ_END_DECLS

#endif
