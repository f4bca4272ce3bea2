#include "xml/select/Accelerator.h"

#include "xml/select/ElementIndex.h"
#include "xml/select/InTwoHalves.h"
#include "xml/select/IndexedSelect.h"

namespace xml::select {

Accelerator::Accelerator(_xmlDoc* doc) : m_doc(doc), m_otherCore(std::make_unique<OtherCore>()) {}

// The index first: its work may still use the other core's thread.
Accelerator::~Accelerator() { m_index.reset(); }

std::optional<Selection> Accelerator::select(const Syntax& syntax, const Bindings* bindings)
{
    const OtherCore::Use use(*m_otherCore);
    return selectIndexed(m_doc, syntax, bindings, [this] { return index(); });
}

ElementIndex* Accelerator::index()
{
    const OtherCore::Use use(*m_otherCore);
    if (!m_index || !m_index->usable())
        m_index = std::make_unique<ElementIndex>(m_doc);
    return m_index->usable() ? m_index.get() : nullptr;
}

void Accelerator::removing(_xmlNode* node)
{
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

}  // namespace xml::select
