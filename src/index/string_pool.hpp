#pragma once
// The texts of one found-file index, each stored once and addressed by its 32-bit byte offset
// in one growing buffer. Id 0 is the empty (or absent) text. The pool only grows: an id stays
// valid for the life of the index.
//
// The lookup table holds no copies of the texts: each slot keeps a text's id and hash, and a
// lookup compares against the bytes in the buffer, so memory grows with the text itself plus
// eight bytes a slot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app_error.hpp"

namespace kavro::index {

using foundation::Result;

class StringPool {
 public:
  // Ids are 32-bit offsets: the buffer may hold at most 2^32 - 1 bytes, so that the last id
  // still addresses its text and 0xFFFFFFFF is never an id. `max_bytes` lowers the limit
  // (tests reach it without gigabytes of text).
  static constexpr std::uint64_t kMaxBytes = 0xFFFFFFFFull;
  explicit StringPool(std::uint64_t max_bytes = kMaxBytes);

  // The id of the text, storing it first when it is new; the empty text gives 0. A text that
  // would pass the buffer's limit is refused with an error and nothing is stored.
  Result<std::uint32_t> intern(std::string_view text);
  // The id of a text that is already stored; never stores anything.
  std::optional<std::uint32_t> find(std::string_view text) const;
  // The stored text at an id (a view into the buffer, valid until the next intern): empty
  // for 0, otherwise the bytes up to the next NUL or the end of the buffer.
  std::string_view text(std::uint32_t id) const;

  const std::vector<char>& bytes() const { return bytes_; }
  std::size_t text_count() const { return count_; }  // stored non-empty texts

 private:
  struct Slot {
    std::uint32_t id = 0;  // 0: free
    std::uint32_t hash = 0;
  };
  static std::uint64_t hash_of(std::string_view text);
  bool equals(std::uint32_t id, std::string_view text) const;
  void grow_table();

  std::vector<char> bytes_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
  std::uint64_t max_bytes_;
};

// The named operations of the pool, as the rest of the index calls them.
inline Result<std::uint32_t> intern_string(StringPool& pool, std::string_view text) {
  return pool.intern(text);
}
inline std::optional<std::uint32_t> find_string_id(const StringPool& pool, std::string_view text) {
  return pool.find(text);
}
inline std::string_view pool_text(const StringPool& pool, std::uint32_t id) {
  return pool.text(id);
}
// Absent for 0, otherwise an owned copy of the text.
std::optional<std::string> resolve_string_opt(const StringPool& pool, std::uint32_t id);

}  // namespace kavro::index
