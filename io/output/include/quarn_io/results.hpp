// Result records as JSON values: one description per record, with the
// library's field names in declaration order, shared by the JSON, CSV and
// table renderings.
#pragma once

#include <vector>

#include "quarn_io/json_value.hpp"
#include "quarn_profile/exchange.hpp"

namespace quarn_io {

JsonValue to_json(const quarn_profile::ExchangeBoundary& boundary);
JsonValue to_json(const quarn_profile::ExchangeRoleCycles& cycles);
JsonValue to_json(const quarn_profile::ExchangeActivitySummary& summary);

// A list of records as a JSON array, in the list's order.
template <class Record>
JsonValue to_json(const std::vector<Record>& records) {
    JsonArray array;
    array.reserve(records.size());
    for (const auto& record : records) {
        array.push_back(to_json(record));
    }
    return array;
}

}  // namespace quarn_io
