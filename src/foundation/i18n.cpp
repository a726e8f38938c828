#include "foundation/i18n.hpp"

#include <stdexcept>

#include "foundation/logging.hpp"
#include "platform/text.hpp"

namespace kavro::foundation {

namespace {

constexpr std::string_view kTarget = "kavro_lib::i18n";
constexpr std::string_view kFirstStrongIsolate = "\xE2\x81\xA8";     // U+2068
constexpr std::string_view kPopDirectionalIsolate = "\xE2\x81\xA9";  // U+2069

[[noreturn]] void parse_failure() {
  throw std::runtime_error("Failed to parse FTL string");
}

bool is_id_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_id_char(char c) {
  return is_id_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Reads an identifier at `pos`; empty when there is none.
std::string_view read_identifier(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  if (pos < s.size() && is_id_start(s[pos])) {
    ++pos;
    while (pos < s.size() && is_id_char(s[pos])) ++pos;
  }
  return s.substr(start, pos - start);
}

void skip_blanks(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
}

std::vector<PatternElement> parse_pattern(std::string_view p) {
  std::vector<PatternElement> out;
  std::string literal;
  std::size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '}') parse_failure();
    if (c != '{') {
      literal += c;
      ++pos;
      continue;
    }
    ++pos;
    skip_blanks(p, pos);
    if (pos >= p.size() || p[pos] != '$') parse_failure();
    ++pos;
    std::string_view name = read_identifier(p, pos);
    if (name.empty()) parse_failure();
    skip_blanks(p, pos);
    if (pos >= p.size() || p[pos] != '}') parse_failure();
    ++pos;
    if (!literal.empty()) out.push_back({false, std::move(literal)});
    literal.clear();
    out.push_back({true, std::string(name)});
  }
  if (!literal.empty()) out.push_back({false, std::move(literal)});
  return out;
}

thread_local std::optional<LocaleBundle> t_current;

}  // namespace

std::shared_ptr<const MessageBundle> build_message_bundle(std::string language,
                                                          std::string_view catalogue) {
  auto bundle = std::make_shared<MessageBundle>();
  bundle->language = std::move(language);
  std::vector<std::string> errors;
  std::size_t pos = 0;
  while (pos < catalogue.size()) {
    std::size_t end = catalogue.find('\n', pos);
    if (end == std::string_view::npos) end = catalogue.size();
    std::string_view line = catalogue.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (platform::trim(line).empty() || line.front() == '#') continue;
    std::size_t p = 0;
    std::string_view id = read_identifier(line, p);
    if (id.empty()) parse_failure();
    skip_blanks(line, p);
    if (p >= line.size() || line[p] != '=') parse_failure();
    ++p;
    skip_blanks(line, p);
    std::string_view value = line.substr(p);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.empty()) parse_failure();  // a message needs a value in this subset
    if (bundle->messages.count(id)) {
      errors.push_back("Attempt to override an existing message: \"" + std::string(id) + "\"");
      continue;
    }
    bundle->messages.emplace(std::string(id), parse_pattern(value));
  }
  for (const auto& e : errors) log_error(kTarget, "Failed to add FTL resource: {}", e);
  return bundle;
}

bool is_chinese_locale(std::string_view tag) {
  const std::string t = platform::to_lower_ascii(tag);
  return t == "zh" || t == "zh-cn" || t == "zh-tw" || t == "zh-hans" || t == "zh-hant";
}

LocaleBundle load_locale_bundle(std::string_view tag) {
  if (is_chinese_locale(tag)) return {"zh", build_message_bundle("zh", chinese_catalogue())};
  return {"en", build_message_bundle("en", english_catalogue())};
}

void set_current_locale(LocaleBundle bundle) {
  t_current = std::move(bundle);
}

std::optional<LocaleBundle> current_locale() {
  return t_current;
}

std::string translate(std::string_view id) {
  return translate_with_args(id, {});
}

std::string translate_with_args(std::string_view id, const MessageArgs& args) {
  if (t_current) return format_message(*t_current, id, args);
  return format_message(load_locale_bundle("en"), id, args);
}

std::string format_message(const LocaleBundle& locale, std::string_view id,
                           const MessageArgs& args) {
  if (!locale.bundle) return "{" + std::string(id) + "}";
  const auto it = locale.bundle->messages.find(id);
  if (it == locale.bundle->messages.end() || it->second.empty()) return "{" + std::string(id) + "}";
  const auto& pattern = it->second;
  // A lone placeable needs no isolation: nothing stands beside it whose direction it could
  // disturb.
  const bool isolate = pattern.size() > 1;
  std::string out;
  for (const auto& el : pattern) {
    if (!el.is_variable) {
      out += el.text;
      continue;
    }
    if (isolate) out += kFirstStrongIsolate;
    const std::string* value = nullptr;
    for (const auto& [name, v] : args)
      if (name == el.text) value = &v;
    if (value) {
      out += *value;
    } else {
      out += "{$" + el.text + "}";
      log_warn(kTarget, "Fluent error for '{}': Unknown variable: ${}", id, el.text);
    }
    if (isolate) out += kPopDirectionalIsolate;
  }
  return out;
}

}  // namespace kavro::foundation
