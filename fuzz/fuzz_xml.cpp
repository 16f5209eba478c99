// zelq_xml_read_memory against libxml2's own xmlReadMemory with the same
// options: the host reads short UTF-8 texts in place through a bare input
// stream, and must accept and build exactly what the ordinary parse does.
// Texts with a DOCTYPE are left out: the host refuses them on purpose.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelq/logger.h"
#include "zelq/xml.h"

namespace {

void drop_message(void *, const char *, ...) {}

std::string serialized(xmlDocPtr doc)
{
	xmlChar *text = nullptr;
	int size = 0;
	xmlDocDumpMemory(doc, &text, &size);
	std::string out(reinterpret_cast<const char *>(text), static_cast<size_t>(size));
	xmlFree(text);
	return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zelq_log_stderr(0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto *text = reinterpret_cast<const char *>(data);
	zelq_xml_doc *host = zelq_xml_read_memory(text, size);
	xmlSetGenericErrorFunc(nullptr, drop_message);
	xmlDocPtr plain = xmlReadMemory(text, static_cast<int>(size), nullptr, nullptr,
		XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
	const bool doctype = (plain && (plain->intSubset || plain->extSubset)) || memmem(text, size, "<!DOCTYPE", 9);
	if (!doctype) {
		if ((host != nullptr) != (plain != nullptr))
			abort();
		if (host && serialized(reinterpret_cast<xmlDocPtr>(host)) != serialized(plain))
			abort();
	}
	xmlFreeDoc(plain);
	zelq_xml_close(host);
	return 0;
}
