/*
 * Writes nlohmann JSON values as text with their own number format and layout, and reads typed
 * values out of JSON with error messages worded like "invalid type: ..., expected ...".
 * write_value recurses through objects and arrays and hands every key and leaf to write_scalar,
 * which formats floats with format_number and leaves other scalars to the library's dump with
 * invalid UTF-8 replaced. Json and OrderedJson share one template, so members come out in each
 * container's own iteration order. The read functions return the value or a message built from
 * describe_value and the other message helpers.
 */
#include "records/json_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavro::records {

// Non-finite values become null; zero keeps its sign.
std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest round-trip digits, taken apart into sign, digits and exponent.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The value is 0.d1d2...dn x 10^point.
  const int n = static_cast<int>(digits.size());
  // Examples: 1234.5 ("1.2345e+03") has point 4, n 5, giving "1234.5"; 100 gives "100.0"; 0.001
  // gives "0.001"; 1e-5 stays "0.00001" while 1e-6 gives "1e-6"; 1e17 gives "1e17".
  const int point = exp10 + 1;
  if (point > 16 || point <= -5) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    // The exponent is written with no "+" and no padding.
    out += std::to_string(exp10);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

namespace {

template <class J>
void write_scalar(const J& v, std::string& out) {
  if (v.is_number_float()) {
    out += format_number(v.template get<double>());
  } else {
    // Strings, integers, booleans and null as the library writes them: only '"', '\\' and
    // control characters escaped; bytes that are not UTF-8 become U+FFFD.
    out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  }
}

template <class J>
void write_value(const J& v, std::string& out, int indent, int level) {
  // A negative indent means compact: no newlines and ":" with no space.
  const bool pretty = indent >= 0;
  auto newline = [&](int lvl) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(lvl * indent), ' ');
  };
  if (v.is_object()) {
    // Empty containers stay on one line even when pretty.
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // Each member goes on its own line, indented (level + 1) times indent spaces; the closing
      // bracket returns to this level's indent.
      newline(level + 1);
      // The key is wrapped in a JSON value so it is escaped like any string.
      write_scalar(J(it.key()), out);
      out += pretty ? ": " : ":";
      write_value(it.value(), out, indent, level + 1);
    }
    newline(level);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      write_value(e, out, indent, level + 1);
    }
    newline(level);
    out += ']';
  } else {
    write_scalar(v, out);
  }
}

template <class J>
std::string dump(const J& v, int indent) {
  std::string out;
  write_value(v, out, indent, 0);
  return out;
}

}  // namespace

std::string dump_compact(const Json& v) {
  return dump(v, -1);
}
std::string dump_compact(const OrderedJson& v) {
  return dump(v, -1);
}
std::string dump_pretty(const Json& v) {
  // Two spaces per level.
  return dump(v, 2);
}
std::string dump_pretty(const OrderedJson& v) {
  return dump(v, 2);
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + format_number(v.get<double>()) + "`";
    case Json::value_t::string:
      // The string is shown with its quotes and escapes, as in "string \"a\"".
      return "string " + v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Any other type, such as binary, is just "value".
    default:
      return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_value(found) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t n, std::string_view length_text) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(length_text);
}

ReadResult<std::string> read_text(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

ReadResult<std::optional<std::string>> read_optional_text(const Json& v) {
  // Null gives an empty optional; any other non-string is an error.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

ReadResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

ReadResult<std::int64_t> read_i64(const Json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  // Non-negative integers parse as unsigned; above the i64 maximum, 9223372036854775808 yields
  // "invalid value: integer `9223372036854775808`, expected i64".
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return tl::unexpected("invalid value: " + describe_value(v) + ", expected i64");
    return static_cast<std::int64_t>(u);
  }
  // A fraction or an exponent makes a float, even when its value is whole.
  return tl::unexpected(invalid_type(v, "i64"));
}

ReadResult<double> read_f64(const Json& v) {
  // Integers are accepted too and converted to double.
  if (!v.is_number()) return tl::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

ReadResult<std::vector<std::int64_t>> read_i64_list(const Json& v) {
  if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto n = read_i64(e);
    // Stops at the first bad element and returns its message with no position.
    if (!n) return tl::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

}  // namespace kavro::records
