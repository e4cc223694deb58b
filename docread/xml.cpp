#include "docread/xml.h"

#include <fmt/format.h>

#include <cstring>

namespace quenlo {

Result<XmlDocument> parse_xml(std::string_view text) {
    auto doc = std::make_unique<pugi::xml_document>();
    // parse_doctype makes a declaration visible as a node, so it can be refused below; pugixml
    // never resolves external entities and accepts a declaration only at the top level.
    constexpr unsigned kFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                pugi::parse_ws_pcdata | pugi::parse_doctype;
    pugi::xml_parse_result r =
        doc->load_buffer(text.data(), text.size(), kFlags, pugi::encoding_utf8);
    if (!r) return fail(fmt::format("XML error: {} at byte {}", r.description(), r.offset));
    for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            return fail("XML error: document type declarations are not allowed");
    return doc;
}

std::string_view xml_local_name(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? std::string_view(colon + 1) : std::string_view(name);
}

bool xml_first_child_text(pugi::xml_node node, std::string_view& text) {
    pugi::xml_node first = node.first_child();
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) {
        text = {};
        return false;
    }
    text = first.value();
    return true;
}

}  // namespace quenlo
