/*
 * Builds the keyed message text carried by ScanProgressFn reports, joining the key and parameters
 * with "|".
 */
#include "foundation/scan_progress.hpp"

namespace kavro::foundation {

std::string format_msg(std::string_view key, std::initializer_list<std::string_view> params) {
  std::string out = "MSG|";
  out += key;
  for (std::string_view p : params) {
    out += '|';
    out += p;
  }
  return out;
}

}  // namespace kavro::foundation
