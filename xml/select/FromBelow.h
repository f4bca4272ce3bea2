// Predicates that look down a path of element names, tested from the index's elements at the path's end
// upwards. Private to xml/.
#pragma once

#include "xml/select/Condition.h"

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
    explicit FromBelow(ElementIndex& index) : m_index(index) {}

    // Keeps the nodes for which every condition holds, in their order.
    std::vector<xmlNodePtr> filter(const std::vector<Condition>& conditions, std::vector<xmlNodePtr> nodes);

private:
    std::optional<std::vector<const xmlNode*>> contextsFor(const Condition& condition, std::size_t candidates);
    static bool endHolds(const Condition& condition, const xmlNode* element, const CompiledStep* last,
                         std::string& scratch);

    ElementIndex& m_index;
};

}  // namespace xml::select
