// Reading the listener's negotiation events and writing cot-send's request.
#include "cot_send_takp.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "cot_send.h"

namespace cot_send {

namespace {

struct XmlDocFree {
	void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};

// Whitespace between tags shows up as text nodes, so the node type is checked first. The match is
// case-sensitive and sees only the local name, without any namespace prefix.
bool named(const xmlNode *node, const char *name)
{
	return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

std::string attribute(xmlNode *node, const char *name)
{
	// xmlGetProp returns an allocated copy, which is freed once its text is in the string. A
	// missing attribute and an empty one both come back as "".
	xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
	std::string text = value ? reinterpret_cast<const char *>(value) : "";
	xmlFree(value);
	return text;
}

void read_control_children(xmlNode *control, TakControl &out)
{
	for (xmlNode *item = control->children; item; item = item->next) {
		// Versions keep document order, duplicates and empty strings included, while the first
		// non-empty status wins.
		if (named(item, "TakProtocolSupport"))
			out.versions.push_back(attribute(item, "version"));
		else if (named(item, "TakResponse") && out.status.empty())
			out.status = attribute(item, "status");
	}
}

}  // namespace

TakControl read_tak_control(const char *xml, size_t length)
{
	TakControl out;
	// xmlReadMemory takes an int size, so a longer buffer would not survive the cast; it is
	// reported as no event.
	if (length > static_cast<size_t>(INT32_MAX))
		return out;
	std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(xml, static_cast<int>(length), nullptr, nullptr,
		XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
	xmlNode *event = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
	if (!event || !named(event, "event"))
		return out;
	// From here the result counts as an event even if no TakControl follows, leaving versions and
	// status empty.
	out.is_event = true;
	out.type = attribute(event, "type");
	for (xmlNode *detail = event->children; detail; detail = detail->next) {
		if (!named(detail, "detail"))
			continue;
		for (xmlNode *control = detail->children; control; control = control->next)
			if (named(control, "TakControl"))
				read_control_children(control, out);
	}
	return out;
}

std::string tak_request(const std::string &uid, long stale_s)
{
	// One clock reading serves all three stamps: with stale_s 60, start equals time and stale is
	// 60 seconds later.
	const auto now = std::chrono::system_clock::now();
	const std::string time = iso_time(now);
	return "<event version=\"2.0\" uid=\"" + xml_escaped(uid) + "\" type=\"" + kTakRequest + "\" time=\"" + time +
		"\" start=\"" + time + "\" stale=\"" + iso_time(now + std::chrono::seconds(stale_s)) +
		"\" how=\"m-g\"><point lat=\"0.0\" lon=\"0.0\" hae=\"0.0\" ce=\"9999999.0\" le=\"9999999.0\"/>"
		"<detail><TakControl><TakRequest version=\"1\"/></TakControl></detail></event>";
}

}  // namespace cot_send
