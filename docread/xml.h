// The XML reader of the document formats: a whole document parsed into one pugixml tree, or read
// as a stream of what it holds by `XmlStreamReader`, which keeps nothing of it.
//
// A document with a document type declaration is refused, so no DTD, internal or external, is ever
// read and no entity other than the five predefined ones and character references is expanded.
// Comments, processing instructions and white-space-only text are kept as nodes, so "the first
// child of an element" means what it says in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo {

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// The error is the parser's description with its byte offset, or the refusal of a declaration.
Result<XmlDocument> parse_xml(std::string_view text);

// The part of an element's or attribute's name after its prefix.
std::string_view xml_local_name(const char* name);
// The text of the node's first child when that child is text or CDATA, else empty (and false).
bool xml_first_child_text(pugi::xml_node node, std::string_view& text);

// One attribute of a start tag: the name as written, and the value as `parse_xml` gives it
// (references resolved; tabs, line ends and "\r\n" each become one space).
struct XmlAttribute {
    std::string_view name;
    std::string_view value;
};

// The kinds of node that are not elements, as `parse_xml` makes them.
enum class XmlNodeKind : std::uint8_t { kText, kCdata, kComment, kInstruction };

// What an XmlStreamReader finds, in document order. Every view is valid during the call only.
class XmlHandler {
  public:
    virtual void start_element(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
    // After the element's content; right after start_element for an empty element.
    virtual void end_element(std::string_view name) = 0;
    // A node that is not an element begins. The value of a text or CDATA node follows through
    // `text`, in one or more pieces (none when it is empty); the next call of any other kind
    // means the node has ended.
    virtual void start_node(XmlNodeKind kind) = 0;
    virtual void text(std::string_view piece) = 0;

  protected:
    ~XmlHandler() = default;
};

// Reads XML given in pieces, cut anywhere, and tells a handler what it holds as it goes. It keeps
// nothing of the document but the open elements' names and the piece of markup the last feed cut
// short, so its memory does not grow with the document. It accepts and refuses what `parse_xml`
// does, and reports the nodes of its tree: text, CDATA, comments and processing instructions
// inside elements (text outside the root element and the XML declaration make no node; a
// character NUL ends the document). Where pugixml writes something that is not UTF-8 (a reference
// to a surrogate or past U+10FFFF) this reader writes U+FFFD, and a character reference of more
// than 64 characters stays as written.
class XmlStreamReader {
  public:
    explicit XmlStreamReader(XmlHandler& handler) : handler_(handler) {}

    // The next piece of the text. An error ("XML error: {} at byte {}") is final: every later
    // call gives it again.
    Status feed(std::string_view piece);
    // The end of the text: an error when it ends inside markup or an element, or holds no
    // element.
    Status finish();

  private:
    enum class Mode : std::uint8_t { kContent, kMarkup, kComment, kCdata, kInstruction };

    Result<std::size_t> consume(std::string_view data, bool final);
    Status start_tag(std::string_view tag, std::uint64_t at);
    Status end_tag(std::string_view tag, std::uint64_t at);
    void text_piece(std::string_view piece);
    void fail_with(std::string_view what, std::uint64_t at);

    XmlHandler& handler_;
    Mode mode_ = Mode::kContent;
    bool started_ = false;  // the byte-order mark has been looked for
    bool ended_ = false;    // a NUL character ended the text
    bool any_element_ = false;
    bool in_text_ = false;            // a text node is open; its text may go on in the next feed
    bool text_cut_ = false;           // a reference to character 0 ended the open text node's value
    std::size_t markup_scanned_ = 0;  // how far the search for the end of a cut tag has gone
    char markup_quote_ = 0;           // the quote that search is inside, or 0
    std::string carry_;               // the unread end of the last feed
    std::uint64_t offset_ = 0;        // where the unread text starts in the document
    std::string names_;               // the open elements' names, one after another
    std::vector<std::size_t> name_starts_;
    std::string values_;  // the attribute values of the tag being reported
    std::vector<std::pair<std::size_t, std::size_t>> value_spans_;  // where each is in values_
    std::vector<XmlAttribute> attributes_;
    Status status_;
};

}  // namespace quenlo
