/*
 * The span readers build on fits, which checks off against the size first and then len against
 * what remains, so off + len is never formed and cannot wrap. The put functions store the same
 * byte order that the le readers decode.
 */
#pragma once
// Little-endian field reads. The unchecked forms take a pointer the caller has bounds-checked;
// the span forms check the range themselves and answer absent when it does not fit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kavro::platform {

using Bytes = std::span<const std::uint8_t>;

inline std::uint16_t le16(const std::uint8_t* p) {
  // Bytes 0x34 0x12 decode as 0x1234.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  // The first four bytes form the low half.
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

inline bool fits(Bytes b, std::size_t off, std::size_t len) {
  // With 10 bytes, off 8 with len 2 fits, off 8 with len 3 does not, and off 11 fails the first
  // test.
  return off <= b.size() && len <= b.size() - off;
}
inline std::optional<std::uint8_t> read_u8(Bytes b, std::size_t off) {
  if (!fits(b, off, 1)) return std::nullopt;
  return b[off];
}
inline std::optional<std::uint16_t> read_le16(Bytes b, std::size_t off) {
  if (!fits(b, off, 2)) return std::nullopt;
  return le16(b.data() + off);
}
inline std::optional<std::uint32_t> read_le32(Bytes b, std::size_t off) {
  if (!fits(b, off, 4)) return std::nullopt;
  return le32(b.data() + off);
}
inline std::optional<std::uint64_t> read_le64(Bytes b, std::size_t off) {
  if (!fits(b, off, 8)) return std::nullopt;
  return le64(b.data() + off);
}

inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kavro::platform
