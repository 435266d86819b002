#include "quarn_output/field_kinds.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_io {

namespace {

// A description while values are merged into it. Kept apart from `JsonValue`
// so that "nothing seen yet" and "seen to disagree" stay apart: a later kind
// fills the first and never the second, whatever the order of the values.
struct Description {
    enum class Shape : std::uint8_t { None, Leaf, Mixed, Object, Array };
    Shape shape = Shape::None;
    ValueKind kind = ValueKind::Unknown;  // `Leaf`
    std::vector<std::string> names;       // `Object`: its fields' names
    std::vector<Description> fields;      // and their descriptions
    std::vector<Description> element;     // `Array`: its merged element, once one is seen
};

ValueKind leaf_kind(const JsonValue& value) {
    return std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, JsonNull>) {
                return v.kind;
            } else if constexpr (std::is_same_v<T, bool>) {
                return ValueKind::Bool;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return ValueKind::Integer;
            } else if constexpr (std::is_same_v<T, double>) {
                return ValueKind::Double;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return ValueKind::Text;
            } else {
                return ValueKind::Unknown;
            }
        },
        value.value);
}

// Gives `into` the shape `shape` when it has none yet; false, leaving it
// mixed, when it has another.
bool takes(Description& into, Description::Shape shape) {
    if (into.shape == Description::Shape::None) {
        into.shape = shape;
    } else if (into.shape != shape) {
        into.shape = Description::Shape::Mixed;
    }
    return into.shape == shape;
}

void merge_leaf(Description& into, ValueKind kind) {
    if (!takes(into, Description::Shape::Leaf)) {
        return;
    }
    const auto number = [](ValueKind k) {
        return k == ValueKind::Integer || k == ValueKind::Double;
    };
    // A leaf's kind is `Unknown` only until its first value.
    if (into.kind == kind || into.kind == ValueKind::Unknown) {
        into.kind = kind;
        return;
    }
    if (number(into.kind) && number(kind)) {
        into.kind = ValueKind::Double;
        return;
    }
    into.shape = Description::Shape::Mixed;
}

void merge(Description& into, const JsonValue& value) {
    using Shape = Description::Shape;
    if (into.shape == Shape::Mixed) {
        return;
    }
    if (const auto* object = std::get_if<JsonObject>(&value.value)) {
        if (!takes(into, Shape::Object)) {
            return;
        }
        // The records of a list mostly give their fields in one order: the
        // field at the same place is tried first.
        for (std::size_t i = 0; i < object->size(); ++i) {
            const auto& [name, child] = (*object)[i];
            std::size_t at = i;
            if (at >= into.names.size() || into.names[at] != name) {
                at = 0;
                while (at < into.names.size() && into.names[at] != name) {
                    ++at;
                }
                if (at == into.names.size()) {
                    into.names.push_back(name);
                    into.fields.emplace_back();
                }
            }
            merge(into.fields[at], child);
        }
        return;
    }
    if (const auto* array = std::get_if<JsonArray>(&value.value)) {
        if (!takes(into, Shape::Array)) {
            return;
        }
        for (const JsonValue& element : *array) {
            if (into.element.empty()) {
                into.element.emplace_back();
            }
            merge(into.element.front(), element);
        }
        return;
    }
    if (const auto* absent = std::get_if<JsonNull>(&value.value); absent && absent->shape) {
        merge(into, *absent->shape);
        return;
    }
    const ValueKind kind = leaf_kind(value);
    if (kind != ValueKind::Unknown) {
        merge_leaf(into, kind);
    }
}

const char* kind_name(ValueKind kind) {
    switch (kind) {
        case ValueKind::Bool:
            return "bool";
        case ValueKind::Integer:
            return "integer";
        case ValueKind::Double:
            return "double";
        case ValueKind::Text:
            return "text";
        case ValueKind::Unknown:
            break;
    }
    return nullptr;
}

JsonValue described(const Description& description) {
    using Shape = Description::Shape;
    switch (description.shape) {
        case Shape::Leaf:
            return JsonValue(kind_name(description.kind));
        case Shape::Object: {
            JsonObject fields;
            fields.reserve(description.fields.size());
            for (std::size_t i = 0; i < description.names.size(); ++i) {
                fields.emplace_back(description.names[i], described(description.fields[i]));
            }
            return JsonValue(std::move(fields));
        }
        case Shape::Array: {
            JsonArray element;
            if (!description.element.empty()) {
                element.push_back(described(description.element.front()));
            }
            return JsonValue(std::move(element));
        }
        case Shape::None:
        case Shape::Mixed:
            break;
    }
    return JsonValue(nullptr);
}

}  // namespace

JsonValue field_kinds(const JsonValue& document) {
    Description description;
    merge(description, document);
    return described(description);
}

JsonValue field_kinds(const JsonValue& document, const JsonValue& example) {
    Description description;
    merge(description, document);
    merge(description, example);
    return described(description);
}

}  // namespace quarn_io
