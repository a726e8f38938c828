#pragma once
// The JSON forms every record shares: the number form, the compact answer form and the pretty
// form of written files, and the reading helpers with their refusal texts.
//
// Records are built as nlohmann values (ordered_json keeps field order for the answer form,
// json keeps keys sorted for the value form) and written by our own writer: nlohmann's float
// output ("1e-05", "1e+15") is not the form the page and the saved files use, and its dump
// would throw on names from damaged disks that are not valid UTF-8 (ours replaces them).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace kavro::records {

using Json = nlohmann::json;                 // objects keep their keys sorted
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// A reader's result: the record, or the refusal text.
template <class T>
using ReadResult = tl::expected<T, std::string>;

// The shortest text that reads back as `v`: plain decimals from 1e-5 up to below 1e16 (a whole
// number keeps ".0"), digits and an exponent outside ("1e-7", "1.5e16"); "null" when not finite.
std::string format_number(double v);

// Compact text: no white space between tokens.
std::string dump_compact(const Json& v);
std::string dump_compact(const OrderedJson& v);
// Pretty text: two spaces per level, ": " after keys, no line feed after the last bracket.
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);

// A float member: the number, or null when it is not finite.
template <class J>
J number_value(double v) {
  if (v != v || v - v != 0) return J(nullptr);
  return J(v);
}

// An optional member written as null when absent.
template <class J, class T>
J optional_value(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// ---- reading -------------------------------------------------------------------------------

// The description of a value met where another was expected ("string \"x\"", "integer `5`",
// "floating point `1.5`", "null", "sequence", "map", "boolean `true`").
std::string describe_value(const Json& v);

std::string invalid_type(const Json& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t n, std::string_view length_text);

// Field conversions: the value or the refusal text.
ReadResult<std::string> read_text(const Json& v);
ReadResult<std::optional<std::string>> read_optional_text(const Json& v);
ReadResult<bool> read_bool(const Json& v);
ReadResult<std::int64_t> read_i64(const Json& v);
ReadResult<double> read_f64(const Json& v);
ReadResult<std::vector<std::int64_t>> read_i64_list(const Json& v);

// How a record is read from an object or an array of its field values.
template <class T>
struct FieldSpec {
  enum class Presence { Required, Optional, Defaulted };
  const char* key;
  Presence presence;
  // Converts the member's value into the record; the refusal text on failure.
  std::optional<std::string> (*read)(const Json& v, T& out);
};

// A field's reader: converts the member with `Read` and stores it in `Member` of the record.
template <class T, auto Read, auto Member>
std::optional<std::string> read_into(const Json& v, T& out) {
  auto r = Read(v);
  if (!r) return std::move(r.error());
  out.*Member = std::move(*r);
  return std::nullopt;
}

struct RecordShape {
  const char* record_text;   // "struct ScanTask"
  const char* length_text;   // "struct ScanTask with 10 elements"; unused when min_elements is 0
  std::size_t min_elements;  // the shortest array accepted
};

// Object form: members in the object's order, unknown keys skipped, then every required field
// must have been met. Array form: the field values in field order. Anything else is refused.
template <class T, std::size_t N>
ReadResult<T> read_record(const Json& v, const RecordShape& shape,
                          const FieldSpec<T> (&fields)[N]) {
  using P = typename FieldSpec<T>::Presence;
  T out{};
  if (v.is_object()) {
    bool seen[N] = {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        if (seen[i]) return tl::unexpected(duplicate_field(fields[i].key));
        if (auto e = fields[i].read(it.value(), out)) return tl::unexpected(std::move(*e));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].presence == P::Required)
        return tl::unexpected(missing_field(fields[i].key));
    return out;
  }
  if (v.is_array()) {
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < N && i < n; ++i)
      if (auto e = fields[i].read(v[i], out)) return tl::unexpected(std::move(*e));
    if (n < shape.min_elements) return tl::unexpected(invalid_length(n, shape.length_text));
    if (n > N) return tl::unexpected(invalid_length(n, "fewer elements in array"));
    return out;
  }
  return tl::unexpected(invalid_type(v, shape.record_text));
}

}  // namespace kavro::records
