// The HTML report: one self-contained page that draws a profile's analyses
// from the result documents embedded in it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "quarn_output/json_value.hpp"

namespace quarn_report {

// One result document of the page, found by the page's script under `id`
// (the element `<script type="application/json" id="data-ID">`).
struct EmbeddedDocument {
    std::string id;
    quarn_io::JsonValue document;
};

// Writes the page: its style, the charting library, its script and every
// document inline, so that it opens from a file with no request leaving it.
// `title` is shown as the page's title (escaped as HTML text). Documents are
// written as compact JSON in the given order, with every '<' written as
// \u003c so that no text inside them can end their element; they read back
// as the same values. Ids must be unique and hold only letters, digits, '-'
// and '_' (throws std::invalid_argument otherwise).
void write_report_page(std::ostream& out, const std::string& title,
                       const std::vector<EmbeddedDocument>& documents);

}  // namespace quarn_report
