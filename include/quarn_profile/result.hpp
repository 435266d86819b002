// A value or the reason there is none, returned instead of thrown.
#pragma once

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarn_profile {

// Thrown when a `Result` is read as the alternative it does not hold. That is
// a caller's programming error, never an outcome an operation reports.
class BadResultAccess : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Holds either a `T` or an `E`, never both and never neither. Marked
// [[nodiscard]] so that a returned error cannot be dropped unread; reading the
// wrong alternative throws `BadResultAccess` rather than reading garbage.
template <typename T, typename E>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, E>, "a value and an error must be told apart by type");

  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // The value; throws `BadResultAccess` when the result holds an error.
    T& value() & { return *value_or_throw(&state_); }
    const T& value() const& { return *value_or_throw(&state_); }
    T&& value() && { return std::move(*value_or_throw(&state_)); }

    // The error; throws `BadResultAccess` when the result holds a value.
    E& error() & { return *error_or_throw(&state_); }
    const E& error() const& { return *error_or_throw(&state_); }
    E&& error() && { return std::move(*error_or_throw(&state_)); }

    friend bool operator==(const Result&, const Result&) = default;

  private:
    template <typename State>
    static auto* value_or_throw(State* state) {
        if (state->index() != 0) {
            throw BadResultAccess("Result holds an error, not a value");
        }
        return std::get_if<0>(state);
    }

    template <typename State>
    static auto* error_or_throw(State* state) {
        if (state->index() != 1) {
            throw BadResultAccess("Result holds a value, not an error");
        }
        return std::get_if<1>(state);
    }

    std::variant<T, E> state_;
};

}  // namespace quarn_profile
