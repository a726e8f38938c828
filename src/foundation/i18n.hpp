#pragma once
// The backend's message catalogues (English and Chinese, Fluent syntax, stored in the program)
// and the per-thread current language. Only the subset of Fluent the catalogues use is read:
// comment lines, blank lines and one-line messages "id = pattern" whose patterns hold text and
// variable placeables "{ $name }".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::foundation {

// One element of a message pattern: literal text, or the name of a variable.
struct PatternElement {
  bool is_variable = false;
  std::string text;  // the literal, or the variable's name without "$"
};

// A parsed catalogue, immutable once built.
struct MessageBundle {
  std::string language;  // "en" or "zh"
  std::map<std::string, std::vector<PatternElement>, std::less<>> messages;
};

// The backend's current language: its code and the shared bundle.
struct LocaleBundle {
  std::string code;
  std::shared_ptr<const MessageBundle> bundle;
};

using MessageArgs = std::vector<std::pair<std::string, std::string>>;

std::string_view english_catalogue();
std::string_view chinese_catalogue();

// Parses a catalogue into a bundle for `language`. A text outside the subset throws
// std::runtime_error("Failed to parse FTL string"); an id defined twice keeps its first
// definition and logs "Failed to add FTL resource: ..." at Error.
std::shared_ptr<const MessageBundle> build_message_bundle(std::string language,
                                                          std::string_view catalogue);

// True for "zh", "zh-cn", "zh-tw", "zh-hans" and "zh-hant" in any case.
bool is_chinese_locale(std::string_view tag);

// The Chinese bundle ("zh") for a Chinese tag, the English one ("en") for any other.
LocaleBundle load_locale_bundle(std::string_view tag);

// The calling thread's current bundle; a new thread has none.
void set_current_locale(LocaleBundle bundle);
std::optional<LocaleBundle> current_locale();

// Formats a message of the thread's current bundle, or of a fresh English one when the thread
// has none.
std::string translate(std::string_view id);
std::string translate_with_args(std::string_view id, const MessageArgs& args);

// "{id}" for an unknown id. A value that stands with other text in its pattern is wrapped in
// U+2068 ... U+2069; a variable missing from `args` is written "{$name}" and logged at Warn.
std::string format_message(const LocaleBundle& bundle, std::string_view id,
                           const MessageArgs& args);

}  // namespace kavro::foundation
