#include "docread/normalize.h"

#include "base/utf.h"

namespace quenlo {

std::string normalize_document_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool blank_since_last = false;  // a blank line came since the previous non-empty line
    bool line_has_text = false;     // the current line already put a word into `out`
    bool space_pending = false;     // white space seen after a word of the current line

    auto end_line = [&] {
        if (!line_has_text && !out.empty()) blank_since_last = true;
        line_has_text = false;
        space_pending = false;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\n' || b == '\r') {
            // "\r\n", a lone "\r" and "\n" each end one line.
            i += (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            end_line();
            continue;
        }
        std::size_t start = i;
        bool space;
        if (b < 0x80) {
            space = b == ' ' || (b >= 0x09 && b <= 0x0D);
            ++i;
        } else {
            space = is_whitespace(next_char(text, i));
        }
        if (space) {
            if (line_has_text) space_pending = true;
            continue;
        }
        // The rest of the word goes in at once: up to the next white space or line end.
        while (i < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                if (c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
                ++i;
                continue;
            }
            std::size_t at = i;
            if (is_whitespace(next_char(text, at))) break;
            i = at;
        }
        if (!line_has_text) {
            if (!out.empty()) out += blank_since_last ? "\n\n" : "\n";
            blank_since_last = false;
            line_has_text = true;
        } else if (space_pending) {
            out += ' ';
        }
        space_pending = false;
        out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace quenlo
