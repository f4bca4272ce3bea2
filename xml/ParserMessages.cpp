/*
 * Turns a libxml2 parser error into one line of text for the user. parserReason looks for the
 * first table row whose code and English beginning fit the error, fill puts the error's strings
 * and number into that row's German pattern, and the position is added behind it. An error that
 * fits no row keeps libxml2's own English text, cleaned by the same helper that cleans the
 * inserted strings. No state is kept between calls, so apart from the arguments only the order of
 * the rows decides the result.
 */
#include "xml/ParserMessages.h"

#include "xml/StatusText.h"

#include <libxml/xmlerror.h>

#include <cstdio>
#include <string_view>

namespace xml {

namespace {

// Opens the bracket that parserReason closes after the line and the optional column, as in "
// (Zeile 12, Spalte 5)".
const char* const kPosition = " (Zeile ";
const char* const kColumn = ", Spalte ";

// A German text for an error code, for libxml2's texts that start with `english` (all of them when none).
// In `german`, {1} {2} stand for the error's texts, {q} for "{1}:{2}" or "{1}" (a name with its prefix),
// {n} for its number and {u} for that number as a code point.
struct Translation {
    // Not unique in the table: libxml2 uses one code for several failures, which the English text
    // then tells apart.
    int code;
    // Compared case by case from the first character, so it has to stop before the part that
    // varies: "Entity '" ends where the entity's name begins.
    const char* english;
    // Must not be null, unlike `english`, because fill receives it as a string_view.
    const char* german;
};

// The first entry that fits is taken.
const Translation kTranslations[] = {
    {XML_ERR_TAG_NAME_MISMATCH, "Opening and ending tag mismatch",
     "Start- und Endtag passen nicht zusammen: <{1}> in Zeile {n}, </{2}>"},
    {XML_ERR_TAG_NOT_FINISHED, "Premature end of data in tag",
     "Daten enden vor dem Endtag des Elements <{1}> aus Zeile {n}"},
    {XML_ERR_GT_REQUIRED, "Couldn't find end of Start Tag", "Starttag <{1}> aus Zeile {n} ist nicht abgeschlossen"},
    {XML_ERR_GT_REQUIRED, "expected '>'", "'>' fehlt am Ende des Tags"},
    {XML_ERR_LTSLASH_REQUIRED, nullptr, "'</' fehlt am Anfang des Endtags"},
    {XML_ERR_UNDECLARED_ENTITY, "Entity '", "Entität &{1}; ist nicht deklariert"},
    {XML_WAR_UNDECLARED_ENTITY, "Entity '", "Entität &{1}; ist nicht deklariert"},
    {XML_ERR_INVALID_CHAR, "Input is not proper UTF-8",
     "Kein gültiges UTF-8 ({1}), die Kodierung ist in der XML-Deklaration anzugeben"},
    {XML_ERR_INVALID_CHAR, "PCDATA invalid Char value", "Unzulässiges Zeichen {u} im Text"},
    {XML_ERR_INVALID_CHAR, "Char 0x", "Unzulässiges Zeichen {u}"},
    {XML_ERR_INVALID_CHAR, "invalid character in attribute value", "Unzulässiges Zeichen in einem Attributwert"},
    {XML_ERR_INVALID_CHAR, "xmlParseCharRef: invalid xmlChar value", "Zeichenreferenz auf das unzulässige Zeichen {u}"},
    {XML_ERR_INVALID_CHAR, nullptr, "Unzulässiges Zeichen"},
    {XML_ERR_INVALID_ENCODING, "Document labelled UTF-16 but has UTF-8 content",
     "Als UTF-16 angegeben, aber nicht in UTF-16 geschrieben"},
    {XML_ERR_UNSUPPORTED_ENCODING, "Unsupported encoding", "Nicht unterstützte Kodierung {1}"},
    {XML_I18N_CONV_FAILED, "input conversion failed", "Die Bytes {1} passen nicht zur Kodierung der Datei"},
    {XML_ERR_DOCUMENT_EMPTY, "Document is empty", "Das Dokument ist leer"},
    {XML_ERR_DOCUMENT_EMPTY, "Start tag expected", "Kein Starttag gefunden, '<' fehlt"},
    {XML_ERR_DOCUMENT_END, "Extra content at the end of the document", "Weiterer Inhalt nach dem Wurzelelement"},
    {XML_ERR_ATTRIBUTE_REDEFINED, "Attribute ", "Attribut {q} ist doppelt angegeben"},
    {XML_ERR_INTERNAL_ERROR, "Excessive depth in document", "Zu tief verschachtelt: mehr als {n} Ebenen"},
    // The parser's size limits (XML_MAX_NAME_LENGTH, XML_MAX_TEXT_LENGTH, XML_MAX_LOOKUP_LIMIT), which stay on.
    {XML_ERR_INTERNAL_ERROR, "internal error: Huge input lookup",
     "Tag oder Deklaration ist zu lang: mehr als 10000000 Bytes am Stück"},
    {XML_ERR_NAME_TOO_LONG, "Name too long: Public ID",
     "Öffentlicher Bezeichner (PUBLIC) ist zu lang: mehr als 50000 Bytes"},
    {XML_ERR_NAME_TOO_LONG, "Name too long: SystemLiteral",
     "Systembezeichner (SYSTEM) ist zu lang: mehr als 50000 Bytes"},
    {XML_ERR_NAME_TOO_LONG, nullptr, "Name ist zu lang: mehr als 50000 Bytes"},
    {XML_ERR_NO_MEMORY, "xmlSAX2Characters: huge text node", "Text ist zu lang: mehr als 10000000 Bytes am Stück"},
    {XML_ERR_ATTRIBUTE_NOT_FINISHED, "AttValue length too long", "Attributwert ist zu lang: mehr als 10000000 Bytes"},
    {XML_ERR_COMMENT_NOT_FINISHED, "Comment too big", "Kommentar ist zu lang: mehr als 10000000 Bytes"},
    {XML_ERR_CDATA_NOT_FINISHED, "CData section too big", "CDATA-Abschnitt ist zu lang: mehr als 10000000 Bytes"},
    {XML_ERR_PI_NOT_FINISHED, "PI ", "Verarbeitungsanweisung <?{1} ist zu lang: mehr als 10000000 Bytes"},
    {XML_ERR_ENTITY_NOT_FINISHED, "entity value too long", "Entitätswert ist zu lang: mehr als 10000000 Bytes"},
    {XML_ERR_ENTITY_NOT_FINISHED, "xmlParseEntityDecl: entity ",
     "Deklaration der Entität {1} ist nicht abgeschlossen, '>' fehlt"},
    {XML_ERR_ENTITY_LOOP, nullptr, "Entitätsverweise bilden eine Schleife oder wachsen zu stark"},
    {XML_ERR_COMMENT_NOT_FINISHED, nullptr, "Kommentar ist nicht abgeschlossen"},
    {XML_ERR_CDATA_NOT_FINISHED, nullptr, "CDATA-Abschnitt ist nicht abgeschlossen"},
    {XML_ERR_PI_NOT_FINISHED, "ParsePI: PI ", "Verarbeitungsanweisung <?{1} ist nicht abgeschlossen"},
    {XML_ERR_ATTRIBUTE_NOT_FINISHED, nullptr, "Attributwert ist nicht abgeschlossen"},
    {XML_ERR_DOCTYPE_NOT_FINISHED, nullptr, "DOCTYPE-Deklaration ist nicht richtig abgeschlossen"},
    {XML_ERR_XMLDECL_NOT_FINISHED, nullptr, "XML-Deklaration ist nicht abgeschlossen, '?>' fehlt"},
    {XML_ERR_SPACE_REQUIRED, "attributes construct error", "Attribute fehlerhaft oder unvollständig"},
    {XML_ERR_ATTRIBUTE_NOT_STARTED, nullptr, "Attributwert steht nicht in Anführungszeichen"},
    {XML_ERR_ATTRIBUTE_WITHOUT_VALUE, nullptr, "Attribut {1} hat keinen Wert"},
    {XML_ERR_LT_IN_ATTRIBUTE, nullptr, "'<' ist in einem Attributwert nicht erlaubt"},
    {XML_ERR_HYPHEN_IN_COMMENT, nullptr, "\"--\" ist in einem Kommentar nicht erlaubt"},
    {XML_ERR_MISPLACED_CDATA_END, nullptr, "\"]]>\" ist im Text nicht erlaubt"},
    {XML_ERR_NAME_REQUIRED, "StartTag: invalid element name", "Ungültiger Elementname"},
    {XML_ERR_NAME_REQUIRED, "error parsing attribute name", "Ungültiger Attributname"},
    {XML_ERR_NAME_REQUIRED, "xmlParseEntityRef: no name",
     "'&' ohne Namen einer Entität (im Text als &amp; zu schreiben)"},
    {XML_ERR_ENTITYREF_SEMICOL_MISSING, nullptr, "Verweis auf eine Entität ohne ';' am Ende"},
    {XML_ERR_RESERVED_XML_NAME, "XML declaration allowed only at the start",
     "XML-Deklaration ist nur ganz am Anfang des Dokuments erlaubt"},
    {XML_ERR_UNKNOWN_VERSION, "Unsupported version", "Nicht unterstützte XML-Version {1}"},
};

// A text of the error as it goes into the reason: one line, no line break or blank at its end.
std::string field(const std::string& text)
{
    // The loop takes blanks off the end only. Its test for an empty line keeps back() from being
    // called on an error string that was never set.
    std::string line = oneLine(text);
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// Works in a single pass over the pattern: inserted text is not scanned again, so a name from the
// document that happens to contain "{1}" appears as it is.
std::string fill(std::string_view pattern, const ParserError& error)
{
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A placeholder is exactly a brace, one character and a brace, so the closing one lies 2
        // bytes further on. Any other brace is copied as text. Going byte by byte is fine for the
        // umlauts, since no byte of a multi-byte UTF-8 character equals an ASCII brace.
        const std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string_view::npos;
        if (close == std::string_view::npos || close - i != 2) {
            text += pattern[i];
            continue;
        }
        switch (pattern[i + 1]) {
        case '1': text += field(error.str1); break;
        case '2': text += field(error.str2); break;
        // "xlink" and "href" give "xlink:href"; with an empty second string the first stands
        // alone, without a colon.
        case 'q': text += field(error.str2.empty() ? error.str1 : error.str1 + ":" + error.str2); break;
        case 'n': text += std::to_string(error.int1); break;
        case 'u': {
            // Large enough for any value: "U+", at most 8 hexadecimal digits of a 32-bit number
            // and the terminator take 11 bytes. Small values are padded to four digits, so 11
            // becomes "U+000B".
            char codePoint[16];
            std::snprintf(codePoint, sizeof codePoint, "U+%04X", static_cast<unsigned>(error.int1));
            text += codePoint;
            break;
        }
        // An unknown letter leaves the three bytes of the placeholder in the text.
        default: text.append(pattern, i, 3);
        }
        // Moves to the closing brace; the loop's own increment then steps past it.
        i = close;
    }
    return text;
}

}  // namespace

// The line printed is the parameter. The error's own line only decides whether its column may be
// shown.
std::string parserReason(const ParserError& error, int line)
{
    // A row without an English text takes whatever is left of its code, so rows for particular
    // texts of that code have to stand before it. A new row placed behind it would not be reached.
    for (const Translation& t : kTranslations) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test that does not scan the whole message.
        if (t.code != error.code || (t.english && error.message.rfind(t.english, 0) != 0))
            continue;
        std::string reason = fill(t.german, error) + kPosition + std::to_string(line);
        if (error.column > 0 && error.line == line)
            reason += kColumn + std::to_string(error.column);
        return reason + ")";
    }
    // No position is appended here; the caller gets libxml2's text alone.
    return field(error.message);
}

}  // namespace xml
