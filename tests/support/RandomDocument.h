// Random documents for the tests that compare selections with libxml2's: a small generator that gives the
// same numbers on every platform, and the element tree it grows, shaped by each test's vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

class Random {
public:
    explicit Random(std::uint32_t seed) : m_state(seed) {}
    std::uint32_t below(std::uint32_t n)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return (m_state >> 8) % n;
    }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N])
    {
        return items[below(N)];
    }
    const char* pick(std::span<const char* const> items)
    {
        return items[below(static_cast<std::uint32_t>(items.size()))];
    }

private:
    std::uint32_t m_state;
};

// An element still open, and how many more children it gets.
struct OpenElement {
    std::string name;
    int children;
};

// What a test's documents are made of.
struct Vocabulary {
    std::span<const char* const> names;   // of the elements
    std::span<const char* const> texts;   // of texts and comments
    std::span<const char* const> values;  // of the attribute n
    const char* root = "<r>";             // the root element's start tag (its name is r)
    int rootChildren = 4;                 // at least, and up to five more
    std::size_t shallow = 5;              // below this depth every kind of content, deeper only the first few
    std::uint32_t kinds = 10;             // how many kinds of content there are near the top (the choices)
    std::uint32_t deepKinds = 6;          // ... and deeper down
    const char* instructions[2] = {"<?p data?>", "<?q?>"};
    const char* cdata = "<![CDATA[1]]>";
    int elements = 60;  // after this many, elements get no children
    // Content of the fifth kind; `open` may grow by an element.
    std::function<void(Random&, std::vector<OpenElement>& open, std::string& text)> other;
    // Attributes after n, for an element of that name.
    std::function<void(Random&, const std::string& name, std::string& text)> attributes;
};

// The root element r and what grows below it: texts, comments, processing instructions, CDATA or entity
// references, the test's other content and elements with the attribute n now and then, nested a few deep.
inline std::string randomElements(Random& random, const Vocabulary& words, bool withEntities)
{
    std::string text = words.root;
    std::vector<OpenElement> open{{"r", words.rootChildren + static_cast<int>(random.below(6))}};
    int elements = 0;
    while (!open.empty()) {
        OpenElement& top = open.back();
        if (top.children-- <= 0) {
            text += "</" + top.name + ">";
            open.pop_back();
            continue;
        }
        switch (random.below(open.size() < words.shallow ? words.kinds : words.deepKinds)) {
        case 0: text += random.pick(words.texts); break;
        case 1: text += "<!--" + std::string(random.pick(words.texts)) + "-->"; break;
        case 2: text += random.below(2) ? words.instructions[0] : words.instructions[1]; break;
        case 3: text += withEntities ? (random.below(2) ? "&e;" : "&m;") : words.cdata; break;
        case 4: words.other(random, open, text); break;
        default: {
            const std::string name = random.pick(words.names);
            text += "<" + name;
            if (random.below(2))
                text += " n=\"" + std::string(random.pick(words.values)) + "\"";
            if (words.attributes)
                words.attributes(random, name, text);
            const int children = ++elements < words.elements ? static_cast<int>(random.below(5)) : 0;
            if (children == 0) {
                text += "/>";
            } else {
                text += ">";
                open.push_back({name, children});
            }
        }
        }
    }
    return text;
}

}  // namespace testsupport
