// What a document's attributes may cost: libxml2 checks each new attribute of an element (and each
// namespace declaration) against all before it, so an element's count counts twice. The same bound holds
// for a file the parser reads and for what the rules add, so the program never writes a file it would
// refuse to read. Internal to xml/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

struct _xmlDoc;
struct _xmlNode;
struct _xmlParserCtxt;
struct _xmlEntity;

namespace xml {

// More attributes (namespace declarations included) on one element than any real document has.
inline constexpr std::size_t kMaxAttributes = 10000;
inline constexpr char kTooManyAttributes[] = "Ein Element hat mehr als 10000 Attribute";
// An element with more attributes than this counts its further ones against the whole document's bound.
inline constexpr std::size_t kCommonAttributes = 100;
inline constexpr std::uint64_t kMaxCrowdedAttributes = 20000;
inline constexpr char kTooManyCrowdedAttributes[] =
    "Zu viele Attribute: die Elemente mit mehr als 100 Attributen haben zusammen mehr als 20000";

// What one element's attributes add to the document's count.
inline std::uint64_t crowdedPart(std::size_t attributes)
{
    return attributes > kCommonAttributes ? attributes - kCommonAttributes : 0;
}

// The attributes and namespace declarations of an element.
std::size_t attributesOf(const _xmlNode* element);
// The document's count: the attributes beyond the common number, summed over its elements.
std::uint64_t crowdedAttributesOf(_xmlDoc* doc);

// Counts what the parser makes while it makes it: each element's attributes as the parser hands the
// element on, wherever it stands (in an entity's text too) and whatever the file's encoding. Where the
// parser's own tables show a start tag past the bound before the tag is complete, or an entity's text
// holds such a tag before it is parsed, the count stops the parser at once.
class AttributeBound {
public:
    // Hooks the parser's element and entity handlers; the context's _private must lead here (see
    // boundOf).
    static void install(_xmlParserCtxt* context);

    // Whether the parser's tables show a start tag past the bound; stops the parser when they do.
    bool checkTables(_xmlParserCtxt* context);
    // The message of the bound that stopped the parser; none while none did.
    const char* exceeded() const { return m_exceeded; }
    std::uint64_t crowded() const { return m_crowded; }

    // Called for each element the parser makes, and each internal entity before its text is parsed.
    bool element(std::size_t attributes);
    bool entityText(const _xmlEntity* entity);

private:
    const char* m_exceeded = nullptr;
    std::uint64_t m_crowded = 0;
    std::unordered_set<const _xmlEntity*> m_checkedEntities;
};

// The bound a parser context counts with: set by the loader through _private, which libxml2 hands on to
// the contexts it makes for an entity's text.
AttributeBound* boundOf(_xmlParserCtxt* context);

// Before an element gets `added` more attributes or declarations: throws when it or the document would go
// past the bound. `crowded` is the document's count, kept up to date by the caller.
void checkRoomForAttributes(const _xmlNode* element, std::size_t added, std::uint64_t& crowded);

}  // namespace xml
