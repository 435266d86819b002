// ProfileReadError, declared with the readers in profile_reader.hpp.
#include "quarn_io/profile_reader.hpp"

#include <string>
#include <utility>

namespace quarn_io {

namespace {

std::string format_message(const std::string& pointer, const std::optional<TextPosition>& position,
                           const std::string& detail) {
    std::string message;
    if (!pointer.empty()) {
        message += pointer;
        message += ": ";
    }
    message += detail;
    if (position) {
        message += " (line " + std::to_string(position->line) + ", column " +
                   std::to_string(position->column) + ")";
    }
    return message;
}

}  // namespace

// The base is initialized before the members, so the message is formatted from the arguments
// before they are moved into pointer_ and detail_.
ProfileReadError::ProfileReadError(std::string pointer, std::optional<TextPosition> position,
                                   std::string detail)
    : std::runtime_error(format_message(pointer, position, detail)),
      pointer_(std::move(pointer)),
      position_(position),
      detail_(std::move(detail)) {}

}  // namespace quarn_io
