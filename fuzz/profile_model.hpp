// A second reading of the profile format for the reader fuzzer, written
// plainly over an independent JSON parser: a tree of every value (members in
// order, repeats kept), then the format's rules one by one. Slow and simple on
// purpose; it says only whether a text is a profile, and which.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_package/profile.hpp"

namespace quarn_fuzz {

// Mirrors each JSON value the parser reports. Signed integers and floats keep only their type,
// because no rule below reads their value and every number check requires Unsigned.
struct Node {
    enum class Type { Null, Bool, Signed, Unsigned, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t number = 0;  // an unsigned integer written without sign, fraction or exponent
    std::string text;          // a string's value; a container's pending member name
    std::vector<Node> items;   // an array's elements, or an object's member values
    std::vector<std::string> names;  // an object's member names, beside their values
};

// Builds the tree from the parser's events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return attach(Node{}); }
    bool boolean(bool value) override {
        Node node;
        node.type = Node::Type::Bool;
        node.boolean = value;
        return attach(std::move(node));
    }
    // nlohmann reports integers written with a minus sign here, so -1 becomes a Signed node that
    // every number rule refuses.
    bool number_integer(number_integer_t) override {
        Node node;
        node.type = Node::Type::Signed;
        return attach(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        Node node;
        node.type = Node::Type::Unsigned;
        node.number = value;
        return attach(std::move(node));
    }
    // Exponents and fractions arrive here, so 1e3 or 1.0 count as Float and fail wherever a whole
    // number is expected.
    bool number_float(number_float_t, const string_t&) override {
        Node node;
        node.type = Node::Type::Float;
        return attach(std::move(node));
    }
    bool string(string_t& value) override {
        Node node;
        node.type = Node::Type::String;
        node.text = value;
        return attach(std::move(node));
    }
    bool binary(binary_t&) override { return false; }
    // Containers wait on open_ until they close; values parsed in between attach to the innermost
    // open one.
    bool start_object(std::size_t) override {
        Node node;
        node.type = Node::Type::Object;
        open_.push_back(std::move(node));
        return true;
    }
    // The name waits in the object's text until its value attaches, so an object with a repeated
    // name keeps both members.
    bool key(string_t& name) override {
        open_.back().text = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Node node;
        node.type = Node::Type::Array;
        open_.push_back(std::move(node));
        return true;
    }
    bool end_array() override { return close(); }
    // Returning false makes sax_parse return false, which model_profile reads as not a profile.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    // Holds the outermost value once parsing ends; a document holding a bare scalar leaves that
    // scalar here.
    Node root;

  private:
    // For {"a":1}, the 1 arrives while the object is open: its pending name "a" goes to names and
    // the node to items, which keeps the two vectors the same length.
    bool attach(Node node) {
        if (open_.empty()) {
            root = std::move(node);
        } else if (open_.back().type == Node::Type::Array) {
            open_.back().items.push_back(std::move(node));
        } else {
            open_.back().names.push_back(open_.back().text);
            open_.back().items.push_back(std::move(node));
        }
        return true;
    }
    // The finished container attaches to its parent like any other value, or becomes root when it
    // was outermost.
    bool close() {
        Node node = std::move(open_.back());
        open_.pop_back();
        node.text.clear();
        return attach(std::move(node));
    }

    std::vector<Node> open_;
};

// Thrown by every rule check below and caught only in model_profile, which turns it into nullopt.
struct NotAProfile {};

// The members of `object` named in `names`, in that order (null when left
// out). Unknown and repeated names, a container that is not an object and a
// required member left out are refused.
template <std::size_t N>
std::array<const Node*, N> members_of(const Node& object,
                                      const std::array<std::string_view, N>& names,
                                      std::initializer_list<std::size_t> required) {
    if (object.type != Node::Type::Object) {
        throw NotAProfile{};
    }
    std::array<const Node*, N> found{};
    // Each member is matched by a linear search over names. A name not listed, or one already
    // found, as in {"name":..,"name":..}, throws. `required` holds positions in `names`.
    for (std::size_t k = 0; k < object.items.size(); ++k) {
        std::size_t i = 0;
        while (i < N && names[i] != object.names[k]) {
            ++i;
        }
        if (i == N || found[i] != nullptr) {
            throw NotAProfile{};
        }
        found[i] = &object.items[k];
    }
    for (const std::size_t i : required) {
        if (found[i] == nullptr) {
            throw NotAProfile{};
        }
    }
    return found;
}

// Only an Unsigned node up to max passes: with max 1, the value 2 and the string "1" are both
// refused.
inline std::uint64_t unsigned_of(const Node& node, std::uint64_t max) {
    if (node.type != Node::Type::Unsigned || node.number > max) {
        throw NotAProfile{};
    }
    return node.number;
}

// An absent member reads as zero, while a present one must fit in 32 bits.
inline std::uint32_t u32_of(const Node* node) {
    return node == nullptr ? 0
                           : static_cast<std::uint32_t>(
                                 unsigned_of(*node, std::numeric_limits<std::uint32_t>::max()));
}

// An absent member reads as the empty string.
inline std::string string_of(const Node* node) {
    if (node == nullptr) {
        return {};
    }
    if (node->type != Node::Type::String) {
        throw NotAProfile{};
    }
    return node->text;
}

inline const std::vector<Node>& items_of(const Node& node) {
    if (node.type != Node::Type::Array) {
        throw NotAProfile{};
    }
    return node.items;
}

// The code is the name's position in `names`. With the step kinds below, "compute" gives 1 and an
// unlisted name throws.
template <typename Kind, std::size_t N>
Kind kind_of(const Node& node, const std::array<std::string_view, N>& names) {
    const std::string text = string_of(&node);
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) {
            return static_cast<Kind>(i);
        }
    }
    throw NotAProfile{};
}

inline quarn_package::profile::ProfileStep step_of(const Node& node) {
    using quarn_package::profile::ExchangeActivityKind;
    using quarn_package::profile::StepKind;
    constexpr std::array<std::string_view, 9> names{
        "kind",     "local_index",         "phase",
        "epoch",    "operation",           "kernel",
        "metadata", "exchange_activities", "exchange_event_cycles"};
    // Only kind is required. Absent members read as zero or empty, or stay as a default-built step
    // has them.
    const auto m = members_of(node, names, {0});
    quarn_package::profile::ProfileStep step;
    // The step kinds' codes are their places in this list.
    step.kind = kind_of<StepKind>(
        *m[0], std::array<std::string_view, 4>{"exchange", "compute", "synchronization", "idle"});
    step.local_index = u32_of(m[1]);
    step.phase = u32_of(m[2]);
    step.epoch = u32_of(m[3]);
    step.operation = string_of(m[4]);
    step.kernel = string_of(m[5]);
    // Metadata entries keep their order and may repeat a name; each needs both a name and a value,
    // and both must be strings.
    if (m[6] != nullptr) {
        for (const Node& entry : items_of(*m[6])) {
            const auto e =
                members_of(entry, std::array<std::string_view, 2>{"name", "value"}, {0, 1});
            step.metadata.push_back({string_of(e[0]), string_of(e[1])});
        }
    }
    if (m[7] != nullptr) {
        for (const Node& entry : items_of(*m[7])) {
            // An activity needs its kind and both cycle readings; fanout and paired may be left
            // out.
            const auto a = members_of(entry,
                                      std::array<std::string_view, 5>{
                                          "kind", "start_cycle", "end_cycle", "fanout", "paired"},
                                      {0, 1, 2});
            quarn_package::profile::ProfileExchangeActivity activity;
            activity.kind = kind_of<ExchangeActivityKind>(
                *a[0], std::array<std::string_view, 3>{"send", "receive", "partner_busy"});
            activity.start_cycle = u32_of(a[1]);
            activity.end_cycle = u32_of(a[2]);
            // Any value above 65535 refuses the whole text rather than being cut down.
            if (a[3] != nullptr) {
                activity.fanout = static_cast<std::uint16_t>(
                    unsigned_of(*a[3], std::numeric_limits<std::uint16_t>::max()));
            }
            if (a[4] != nullptr) {
                // Only a JSON true or false counts; 0 and 1 are refused.
                if (a[4]->type != Node::Type::Bool) {
                    throw NotAProfile{};
                }
                activity.paired = a[4]->boolean;
            }
            step.exchange_activities.push_back(activity);
        }
    }
    step.exchange_event_cycles = u32_of(m[8]);
    return step;
}

// The profile `text` holds, or nullopt when it is not one.
inline std::optional<quarn_package::profile::CompactProfile> model_profile(std::string_view text) {
    using quarn_package::profile::CompactProfile;
    using quarn_package::profile::CompactSample;
    // The reader refuses a byte order mark that this parser would skip, and
    // zero bytes that it would take for the end.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    TreeBuilder tree;
    // sax_parse runs strictly, so any text after the first value also fails.
    if (!nlohmann::json::sax_parse(text, &tree)) {
        return std::nullopt;
    }
    try {
        // The root must be an object with clock_hz and tiles; format_version and steps may be left
        // out.
        const auto root = members_of(
            tree.root,
            std::array<std::string_view, 4>{"format_version", "clock_hz", "steps", "tiles"},
            {1, 3});
        // With max 1, any value above 1 throws inside unsigned_of and 0 fails the comparison, so
        // only 1 or an absent member passes.
        if (root[0] != nullptr && unsigned_of(*root[0], 1) != 1) {
            throw NotAProfile{};
        }
        CompactProfile profile;
        profile.clock_hz = unsigned_of(*root[1], std::numeric_limits<std::uint64_t>::max());
        if (root[2] != nullptr) {
            for (const Node& step : items_of(*root[2])) {
                profile.steps.push_back(step_of(step));
            }
        }
        // Fixed before the tiles are read, so an index may only name a step from the steps array.
        // Steps written inline in samples are appended later and lie beyond it.
        const std::size_t table = profile.steps.size();
        const auto index_of = [&](const Node& node) {
            const std::uint32_t index = u32_of(&node);
            if (index >= table) {
                throw NotAProfile{};
            }
            return index;
        };
        // tiles must be an array; each tile needs physical_tile, while samples may be absent.
        for (const Node& tile_node : items_of(*root[3])) {
            const auto t = members_of(
                tile_node, std::array<std::string_view, 2>{"physical_tile", "samples"}, {0});
            quarn_package::profile::CompactTile tile;
            tile.physical_tile = u32_of(t[0]);
            if (t[1] != nullptr) {
                for (const Node& sample_node : items_of(*t[1])) {
                    CompactSample sample;
                    // A sample may be the array [step, start_cycle, end_cycle], whose step must be
                    // an index, as in [0, 10, 20].
                    if (sample_node.type == Node::Type::Array) {
                        if (sample_node.items.size() != 3) {
                            throw NotAProfile{};
                        }
                        sample = {index_of(sample_node.items[0]), u32_of(&sample_node.items[1]),
                                  u32_of(&sample_node.items[2])};
                    } else {
                        // A sample may also be an object with all three members, whose step is
                        // either an index or a whole step object.
                        const auto s = members_of(
                            sample_node,
                            std::array<std::string_view, 3>{"step", "start_cycle", "end_cycle"},
                            {0, 1, 2});
                        // An inline step is appended to the table and the sample takes its new
                        // position. With two steps in the array, the first inline step becomes 2
                        // and the next 3.
                        if (s[0]->type == Node::Type::Object) {
                            profile.steps.push_back(step_of(*s[0]));
                            sample.step = static_cast<std::uint32_t>(profile.steps.size() - 1);
                        } else {
                            sample.step = index_of(*s[0]);
                        }
                        sample.start_cycle = u32_of(s[1]);
                        sample.end_cycle = u32_of(s[2]);
                    }
                    tile.samples.push_back(sample);
                }
            }
            profile.tiles.push_back(std::move(tile));
        }
        return profile;
    } catch (const NotAProfile&) {
        return std::nullopt;
    }
}

}  // namespace quarn_fuzz
