/*
 * Writes the HTML report by copying the template and replacing each "<!--quarn:NAME-->" marker
 * with its piece: the HTML-escaped title, the stylesheet, the charting library, the script, or
 * every embedded document in the given order. Every id is checked before anything is written, so a
 * bad id throws with nothing on `out`. Each document goes into its own JSON script element, with
 * '<' escaped so that its text cannot close that element.
 */
#include "quarn_report/report_page.hpp"

#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "report_assets.hpp"

namespace quarn_report {

namespace {

void write_parts(std::ostream& out, std::span<const std::string_view> parts) {
    for (const std::string_view part : parts) {
        out << part;
    }
}

// Escapes the four characters &, <, > and " as entities, and passes every other byte through
// unchanged.
void write_html_text(std::ostream& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out << "&amp;";
                break;
            case '<':
                out << "&lt;";
                break;
            case '>':
                out << "&gt;";
                break;
            case '"':
                out << "&quot;";
                break;
            default:
                out << c;
        }
    }
}

// Accepts only non-empty ASCII words of letters, digits, '-' and '_', so an id can go into the
// attribute without escaping.
bool valid_id(std::string_view id) {
    if (id.empty()) {
        return false;
    }
    for (const char c : id) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!word) {
            return false;
        }
    }
    return true;
}

void write_document(std::ostream& out, const EmbeddedDocument& embedded) {
    std::ostringstream text;
    quarn_io::write_json(text, embedded.document, 0);
    out << "<script type=\"application/json\" id=\"data-" << embedded.id << "\">";
    // '<' appears only inside JSON strings, where \u003c is the same text.
    for (const char c : text.str()) {
        if (c == '<') {
            out << "\\u003c";
        } else {
            out << c;
        }
    }
    out << "</script>\n";
}

}  // namespace

void write_report_page(std::ostream& out, const std::string& title,
                       const std::vector<EmbeddedDocument>& documents) {
    // The views point into the ids held by `documents`, which outlive the set. An empty id, a
    // repeated id or an id with any other character all throw here.
    std::set<std::string_view> ids;
    for (const auto& embedded : documents) {
        if (!valid_id(embedded.id) || !ids.insert(embedded.id).second) {
            throw std::invalid_argument("report document id '" + embedded.id +
                                        "' is empty, repeated or not a plain word");
        }
    }
    std::string page;
    for (const std::string_view part : assets::page_template) {
        page += part;
    }
    // The template marks where each piece goes with a comment of its own.
    std::string_view rest = page;
    while (!rest.empty()) {
        // The marker prefix is 10 characters long, hence the offsets of 10 below. Text before a
        // marker, or everything left when none remains, is copied as it is. Each marker needs a
        // closing "-->".
        const std::size_t marker = rest.find("<!--quarn:");
        out << rest.substr(0, marker);
        if (marker == std::string_view::npos) {
            break;
        }
        const std::size_t close = rest.find("-->", marker);
        // A name outside the five handled below writes nothing, and its marker is dropped.
        const std::string_view name = rest.substr(marker + 10, close - marker - 10);
        if (name == "title") {
            write_html_text(out, title);
        } else if (name == "style") {
            write_parts(out, assets::page_style);
        } else if (name == "library") {
            write_parts(out, assets::chart_library);
        } else if (name == "script") {
            write_parts(out, assets::page_script);
        } else if (name == "data") {
            for (const auto& embedded : documents) {
                write_document(out, embedded);
            }
        }
        // `close` is relative to `rest`, so this skips past the marker's "-->".
        rest.remove_prefix(close + 3);
    }
}

}  // namespace quarn_report
