// Predicates that look down a path of element names, tested from the index's elements at the path's end
// upwards. Private to xml/.
#pragma once

#include "xml/select/Annotation.h"

#include <optional>
#include <vector>

namespace xml::select {

class ElementIndex;

// A condition that looks down a path of element names, "price > 10", "items/item[quantity > 45]",
// "price/@currency = 'EUR'", holds for exactly the parents of the path's first nodes that some node at
// its end satisfies. Those end nodes are the index's elements of the last name: read one after the other
// in document order they lie in memory nearly in order, and their ancestors are near them, where the
// paths down from many candidates would each wait for scattered children.
class FromBelow {
public:
    FromBelow(ElementIndex& index, const Annotation& notes) : m_index(index), m_notes(notes) {}

    // Keeps the nodes for which every condition holds, in their order. The conditions stand as
    // Annotation::condition() gives them.
    std::vector<xmlNodePtr> filter(const std::vector<const Expr*>& conditions, std::vector<xmlNodePtr> nodes);

private:
    std::optional<std::vector<const xmlNode*>> contextsFor(const Expr& condition, std::size_t candidates);
    bool endHolds(const ExprNote& condition, const xmlNode* element, const Step* last, std::string& scratch) const;

    ElementIndex& m_index;
    const Annotation& m_notes;
};

}  // namespace xml::select
