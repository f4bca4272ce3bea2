/*
 * Decides for each XPath expression whether the accelerator finds the nodes itself or libxml2
 * evaluates a text, and carries that decision out. routeOf parses the expression and asks find
 * first, and what find cannot serve becomes a text for libxml2; follow then returns the nodes. The
 * element index is shared by selections and edits: a selection builds it when needed, and the edit
 * notifications must reach it so that later selections match the tree.
 */
#include "xml/select/Accelerator.h"

#include "xml/select/Annotation.h"
#include "xml/select/ElementIndex.h"
#include "xml/select/IndexedSelect.h"
#include "xml/select/OtherCore.h"
#include "xml/select/XPathRewrite.h"
#include "xml/select/XPathSyntax.h"

#include <libxml/xpath.h>

#include <utility>

namespace xml::select {

Accelerator::Accelerator(_xmlDoc* doc) : m_doc(doc), m_otherCore(std::make_unique<OtherCore>()) {}

// The index first: its work may still use the other core's thread.
Accelerator::~Accelerator() { m_index.reset(); }

namespace {

// Whether the nodes hold a text, comment or processing instruction beside other nodes.
bool textsBesideOthers(const _xmlXPathObject* result)
{
    const xmlNodeSet* set = result->nodesetval;
    // With fewer than two nodes there is no order that could differ.
    if (!set || set->nodeNr < 2)
        return false;
    // One such node is enough, even when the others are texts too.
    for (int i = 0; i < set->nodeNr; ++i) {
        switch (set->nodeTab[i]->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE: return true;
        default: break;
        }
    }
    return false;
}

}  // namespace

std::optional<Selection> Accelerator::find(const Syntax& syntax, Annotation& notes, const Bindings* bindings,
                                           Route::Way& way)
{
    // Held for the whole selection; index() takes its own as well, since it can be called without
    // find.
    const OtherCore::Use use(*m_otherCore);
    return selectIndexed(
        m_doc, syntax, notes, bindings, [this] { return index(); }, way);
}

ElementIndex* Accelerator::index()
{
    const OtherCore::Use use(*m_otherCore);
    // An index that has become unusable is replaced here, so a pointer returned earlier must not
    // be kept.
    if (!m_index || !m_index->usable())
        m_index = std::make_unique<ElementIndex>(m_doc);
    return m_index->usable() ? m_index.get() : nullptr;
}

void Accelerator::removing(_xmlNode* node)
{
    // Without an index nothing is lost: a later build reads the tree as it then stands.
    if (m_index)
        m_index->removing(node);
}

void Accelerator::appended(_xmlNode* element)
{
    const OtherCore::Use use(*m_otherCore);  // no room left between keys builds the index again
    if (m_index)
        m_index->appended(element);
}

void Accelerator::namespacesChanged()
{
    if (m_index)
        m_index->namespacesChanged();
}

Route routeOf(std::string_view expression, const Bindings* bindings, Accelerator* accelerator)
{
    Route route;
    const std::optional<Syntax> syntax = parse(expression);
    if (!syntax) {
        // Passed on unchanged, so that libxml2 reports the error.
        route.text = std::string(expression);
        return route;
    }
    if (accelerator) {
        Route::Way way = Route::Way::Libxml2;
        Annotation notes(*syntax, bindings);
        if (std::optional<Selection> found = accelerator->find(*syntax, notes, bindings, way)) {
            route.way = way;
            route.found = std::move(*found);
            return route;
        }
    }
    route.text = rewriteForSpeed(*syntax);
    // Only a node test other than a name can select texts and their kin.
    route.asWrittenForTexts = route.text != expression && mayHoldText(*syntax->root);
    return route;
}

Selection follow(Route route, std::string_view expression, const Evaluate& libxml2)
{
    if (route.way != Route::Way::Libxml2)
        return std::move(route.found);
    Selection found = libxml2(route.text);
    // Costs a second evaluation, but only when the rewritten text differs and the result holds
    // such nodes.
    if (route.asWrittenForTexts && textsBesideOthers(found.get()))
        return libxml2(std::string(expression));
    return found;
}

}  // namespace xml::select
