/*
 * Gives ByteSource two read loops built on the subclass's read_at: read_exact_at keeps reading
 * until the buffer is full and fails on a zero-byte read, while read_vec stops at a zero-byte read
 * and trims its vector. MemorySource answers read_at by copying from its vector, returning 0 at or
 * past the end.
 */
#include "platform/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace kavro::platform {

IoResult<void> ByteSource::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = read_at(offset + done, buf.subspan(done));
    if (!n) return tl::unexpected(n.error());
    // A zero-byte read before the buffer is full means the source ended; treating it as an error
    // keeps the loop from spinning.
    if (*n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    done += *n;
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> ByteSource::read_vec(std::uint64_t offset, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  std::size_t done = 0;
  while (done < len) {
    auto n = read_at(offset + done, std::span(out).subspan(done));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

IoResult<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
  if (offset >= data_.size()) return std::size_t{0};
  std::size_t n = std::min<std::uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

}  // namespace kavro::platform
