// The report page's files, compiled into the tool (see embed_assets.cpp).
// Each is the file's text as consecutive parts, written one after the other.
#pragma once

#include <span>
#include <string_view>

namespace quarn_report::assets {

extern const std::span<const std::string_view> page_template;  // report.html
extern const std::span<const std::string_view> page_style;     // report.css
extern const std::span<const std::string_view> page_script;    // report.js
extern const std::span<const std::string_view> chart_library;  // the charting library, minified

}  // namespace quarn_report::assets
