#include "index/string_pool.hpp"

#include <cstring>

#include <fmt/format.h>

namespace kavro::index {

StringPool::StringPool(std::uint64_t max_bytes) : max_bytes_(max_bytes) {
  bytes_.push_back('\0');
  slots_.resize(64);
}

std::uint64_t StringPool::hash_of(std::string_view text) {
  // FNV-1a over 64 bits; the table uses the high half for the slot and keeps the low half to
  // skip most byte comparisons.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool StringPool::equals(std::uint32_t id, std::string_view text) const {
  std::size_t end = static_cast<std::size_t>(id) + text.size();
  if (end >= bytes_.size()) return false;  // every stored text is followed by its NUL
  return bytes_[end] == '\0' && std::memcmp(bytes_.data() + id, text.data(), text.size()) == 0;
}

std::optional<std::uint32_t> StringPool::find(std::string_view text) const {
  if (text.empty()) return 0u;
  std::uint64_t h = hash_of(text);
  std::uint32_t tag = static_cast<std::uint32_t>(h);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id == 0) return std::nullopt;
    if (s.hash == tag && equals(s.id, text)) return s.id;
  }
}

void StringPool::grow_table() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == 0) continue;
    // The slot position comes from the high half of the hash, which the slot does not keep:
    // hash the stored text again (rehashing happens log n times, so this stays linear).
    std::uint64_t h = hash_of(text(s.id));
    std::size_t i = (h >> 32) & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

Result<std::uint32_t> StringPool::intern(std::string_view text) {
  if (text.empty()) return 0u;
  std::uint64_t h = hash_of(text);
  std::uint32_t tag = static_cast<std::uint32_t>(h);
  std::size_t mask = slots_.size() - 1;
  std::size_t i = (h >> 32) & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id == 0) break;
    if (s.hash == tag && equals(s.id, text)) return s.id;
  }
  std::uint64_t id = bytes_.size();
  if (id + text.size() + 1 > max_bytes_)
    return foundation::fail(foundation::AppError::other(
        fmt::format("index text store is full ({} bytes): cannot add a text of {} bytes",
                    bytes_.size(), text.size())));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back('\0');
  ++count_;
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    grow_table();
    mask = slots_.size() - 1;
    i = (h >> 32) & mask;
    while (slots_[i].id != 0) i = (i + 1) & mask;
  }
  slots_[i] = Slot{static_cast<std::uint32_t>(id), tag};
  return static_cast<std::uint32_t>(id);
}

std::string_view StringPool::text(std::uint32_t id) const {
  if (id == 0 || id >= bytes_.size()) return {};
  const char* start = bytes_.data() + id;
  const void* nul = std::memchr(start, '\0', bytes_.size() - id);
  std::size_t len = nul ? static_cast<const char*>(nul) - start : bytes_.size() - id;
  return {start, len};
}

std::optional<std::string> resolve_string_opt(const StringPool& pool, std::uint32_t id) {
  if (id == 0) return std::nullopt;
  return std::string(pool.text(id));
}

}  // namespace kavro::index
