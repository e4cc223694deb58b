// XHTML content documents and navigation documents: the scanner is total, its tokens point into
// the source, and from UTF-8 it makes UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz/check.h"
#include "base/utf.h"
#include "docread/html.h"

// Runs the tokenizer, the text conversion, the entity decoder and the link parser on the same
// input and checks what each returns. UTF-8 is required of the output only when the input was
// UTF-8, since other bytes may pass through unchanged. The calls do not depend on each other, and
// each scans the input anew.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    using quenlo::fuzz::require;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool utf8 = valid_utf8(input);
    for (const HtmlToken& token : tokenize_html(input)) {
        for (std::string_view part : {token.attributes, token.text}) {
            // An empty view may hold a null pointer, as an unset field of a token does, so its
            // address is not compared.
            if (part.empty()) continue;
            require(part.data() >= input.data() &&
                        part.data() + part.size() <= input.data() + input.size(),
                    "a token points into the source");
        }
        if (token.kind == HtmlToken::Kind::start) (void)tag_attribute(token.attributes, "href");
    }
    const HtmlText page = html_to_text(input);
    const std::string decoded = decode_html_entities(input);
    if (utf8) {
        require(valid_utf8(page.text), "the page text is UTF-8");
        require(!page.heading || valid_utf8(*page.heading), "the heading is UTF-8");
        require(valid_utf8(decoded), "decoded entities are UTF-8");
    }
    for (const NavLink& link : parse_nav_doc(input))
        require(!utf8 || (valid_utf8(link.href) && valid_utf8(link.title)), "a link is UTF-8");
    return 0;
}
