#pragma once
// The minimal read interface every engine takes: a block device, an image file or a buffer.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/io_error.hpp"

namespace kavro::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes at offset; fewer only at the end of the source.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // The real length in bytes.
  virtual IoResult<std::uint64_t> size() = 0;
  // The length the source's own metadata reports, as a file handle's metadata would: 0 when
  // unknown (a volume or drive handle). Engines that bound reads by it skip the bound at 0.
  virtual std::uint64_t metadata_len() const { return 0; }

  // Fills buf completely or fails with UnexpectedEof ("failed to fill whole buffer").
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf);
  // Reads len bytes at offset; the result is shorter only at the end of the source.
  IoResult<std::vector<std::uint8_t>> read_vec(std::uint64_t offset, std::size_t len);
};

// A source over bytes held in memory (tests, fixture builders).
class MemorySource : public ByteSource {
 public:
  MemorySource() = default;
  explicit MemorySource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  IoResult<std::uint64_t> size() override { return data_.size(); }
  std::uint64_t metadata_len() const override { return data_.size(); }
  std::vector<std::uint8_t>& data() { return data_; }
  const std::vector<std::uint8_t>& data() const { return data_; }

 private:
  std::vector<std::uint8_t> data_;
};

}  // namespace kavro::platform
