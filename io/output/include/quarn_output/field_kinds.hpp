// The kind of every field of a result document, for readers that type its
// values: the document writes whole doubles as integers (`30`) and values
// JSON cannot carry as texts ("inf"), so its text alone cannot tell a double
// column whose values are all whole, or all absent, from an integer one.
#pragma once

#include "quarn_output/json_value.hpp"

namespace quarn_io {

// A description of `document` of the same shape: a field's kind is the text
// "bool", "integer", "double" or "text", or null where nothing says (a null
// that stands for a record, or a value of no single kind); an object
// describes its fields in their order; an array is described by one element
// that merges the descriptions of its elements (an empty array by none).
// Merging, "integer" and "double" give "double", null gives way to any kind,
// objects merge field by field, and any other disagreement gives null.
JsonValue field_kinds(const JsonValue& document);

// The same, merged with the description of `example`, a document of the same
// type that holds a record in every list: so that a list that is empty in
// `document` is still described by its records' fields.
JsonValue field_kinds(const JsonValue& document, const JsonValue& example);

}  // namespace quarn_io
