#include "xml/AttributeBound.h"

#include "xml/DocumentInternals.h"
#include "xml/select/TreeWalk.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>

#include <algorithm>
#include <string_view>

namespace xml {

namespace {

const char* const kTooManyInserted = "Ein Element bekäme mehr als 10000 Attribute";
const char* const kTooManyCrowdedInserted =
    "Zu viele Attribute: die Elemente mit mehr als 100 Attributen hätten zusammen mehr als 20000";

// The parser grows its table of a start tag's attributes to 10 entries and 10 more for each attribute it
// has read (5 per attribute, doubled): past this size, the tag it reads has more than the bound.
constexpr int kMaxAttributeTable = static_cast<int>(10 * kMaxAttributes + 10);

// The most attributes one start tag in an entity's text has, or more: each "=" between a tag's name and
// its end, outside quoted values. Comments, CDATA sections and processing instructions hold no tags. The
// text is the entity's replacement text as the parser keeps it, in UTF-8.
std::size_t mostAttributesInOneTag(std::string_view text)
{
    std::size_t most = 0;
    std::size_t at = 0;
    const auto skipTo = [&](std::string_view end, std::size_t from) {
        const std::size_t found = text.find(end, from);
        return found == std::string_view::npos ? text.size() : found + end.size();
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            at = skipTo("-->", at + 4);
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipTo("]]>", at + 9);
        } else if (rest.starts_with("<?")) {
            at = skipTo("?>", at + 2);
        } else if (rest.starts_with("</") || rest.starts_with("<!")) {
            at += 2;
        } else {
            std::size_t count = 0;
            char quote = 0;
            for (++at; at < text.size(); ++at) {
                const char c = text[at];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    ++count;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
            most = std::max(most, count);
        }
    }
    return most;
}

void boundedStartElement(void* context, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri,
                         int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                         const xmlChar** attributes)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    xmlSAX2StartElementNs(context, localName, prefix, uri, namespaceCount, namespaces, attributeCount, defaultedCount,
                          attributes);
    AttributeBound* bound = boundOf(parser);
    if (bound && !bound->element(static_cast<std::size_t>(namespaceCount) + static_cast<std::size_t>(attributeCount)))
        xmlStopParser(parser);
}

xmlEntityPtr boundedGetEntity(void* context, const xmlChar* name)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    xmlEntityPtr entity = xmlSAX2GetEntity(context, name);
    AttributeBound* bound = boundOf(parser);
    if (entity && bound && !bound->entityText(entity)) {
        // Not well-formed any more, so that the parser does not look the entity up by itself either.
        parser->wellFormed = 0;
        xmlStopParser(parser);
        return nullptr;
    }
    return entity;
}

}  // namespace

std::size_t attributesOf(const xmlNode* element)
{
    std::size_t count = 0;
    for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
        ++count;
    for (const xmlNs* ns = element->nsDef; ns; ns = ns->next)
        ++count;
    return count;
}

std::uint64_t crowdedAttributesOf(xmlDoc* doc)
{
    std::uint64_t crowded = 0;
    const xmlNode* top = reinterpret_cast<const xmlNode*>(doc);
    for (const xmlNode* node = doc->children; node; node = select::nextInSubtree(node, top))
        if (node->type == XML_ELEMENT_NODE)
            crowded += crowdedPart(attributesOf(node));
    return crowded;
}

void AttributeBound::install(xmlParserCtxt* context)
{
    context->sax->startElementNs = boundedStartElement;
    context->sax->getEntity = boundedGetEntity;
}

bool AttributeBound::checkTables(xmlParserCtxt* context)
{
    if (!m_exceeded && (context->maxatts > kMaxAttributeTable ||
                        static_cast<std::size_t>(std::max(context->nsNr, 0)) / 2 > kMaxAttributes))
        m_exceeded = kTooManyAttributes;
    return !m_exceeded;
}

bool AttributeBound::element(std::size_t attributes)
{
    if (attributes > kMaxAttributes)
        m_exceeded = kTooManyAttributes;
    m_crowded += crowdedPart(attributes);
    if (!m_exceeded && m_crowded > kMaxCrowdedAttributes)
        m_exceeded = kTooManyCrowdedAttributes;
    return !m_exceeded;
}

bool AttributeBound::entityText(const xmlEntity* entity)
{
    if (entity->etype != XML_INTERNAL_GENERAL_ENTITY || !entity->content || !m_checkedEntities.insert(entity).second)
        return !m_exceeded;
    if (mostAttributesInOneTag(reinterpret_cast<const char*>(entity->content)) > kMaxAttributes)
        m_exceeded = kTooManyAttributes;
    return !m_exceeded;
}

AttributeBound* boundOf(xmlParserCtxt* context)
{
    const auto* parserPrivate = static_cast<const ParserPrivate*>(context->_private);
    return parserPrivate ? parserPrivate->bound : nullptr;
}

void checkRoomForAttributes(const xmlNode* element, std::size_t added, std::uint64_t& crowded)
{
    const std::size_t before = attributesOf(element);
    if (before + added > kMaxAttributes)
        throw XmlError(kTooManyInserted);
    const std::uint64_t growth = crowdedPart(before + added) - crowdedPart(before);
    if (growth == 0)
        return;
    // The count is kept as elements gain attributes, not as they lose them: taken anew before it says no.
    if (crowded + growth > kMaxCrowdedAttributes)
        crowded = crowdedAttributesOf(element->doc);
    if (crowded + growth > kMaxCrowdedAttributes)
        throw XmlError(kTooManyCrowdedInserted);
    crowded += growth;
}

}  // namespace xml
