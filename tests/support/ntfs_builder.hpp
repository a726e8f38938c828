#pragma once
// Builds NTFS records and small synthetic volumes in memory for tests: the structures real
// tools cannot be asked to produce (an MFT in two extents, an attribute list, a crafted size).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.hpp"

namespace kavro::testing {

using ByteVec = std::vector<std::uint8_t>;

// One FILE record under construction; finish() writes the end marker and protects the sector
// tails with the update sequence.
class RecordBuilder {
 public:
  explicit RecordBuilder(std::size_t size = 1024, std::uint16_t sequence = 1, std::uint16_t flags = 1,
                         std::uint32_t number = 0)
      : rec_(size, 0) {
    std::memcpy(rec_.data(), "FILE", 4);
    platform::put_le16(&rec_[0x04], 0x30);
    platform::put_le16(&rec_[0x06], static_cast<std::uint16_t>(size / 512 + 1));
    platform::put_le16(&rec_[0x10], sequence);
    pos_ = align8(0x30 + 2 * (size / 512 + 1));
    platform::put_le16(&rec_[0x14], static_cast<std::uint16_t>(pos_));
    platform::put_le16(&rec_[0x16], flags);
    platform::put_le32(&rec_[0x2C], number);
  }
  RecordBuilder& base_reference(std::uint64_t ref) {
    platform::put_le64(&rec_[0x20], ref);
    return *this;
  }
  RecordBuilder& resident(std::uint32_t type, const ByteVec& value, const std::u16string& name = u"") {
    const std::size_t name_off = 0x18;
    const std::size_t value_off = align8(name_off + 2 * name.size());
    const std::size_t len = align8(value_off + value.size());
    std::uint8_t* a = header(type, len, false, name, name_off);
    platform::put_le32(a + 0x10, static_cast<std::uint32_t>(value.size()));
    platform::put_le16(a + 0x14, static_cast<std::uint16_t>(value_off));
    std::memcpy(a + value_off, value.data(), value.size());
    pos_ += len;
    return *this;
  }
  RecordBuilder& non_resident(std::uint32_t type, const ByteVec& pairs, std::uint64_t data_size,
                              std::int64_t first_vcn = 0, const std::u16string& name = u"") {
    const std::size_t name_off = 0x40;
    const std::size_t pairs_off = align8(name_off + 2 * name.size());
    const std::size_t len = align8(pairs_off + pairs.size() + 1);
    std::uint8_t* a = header(type, len, true, name, name_off);
    platform::put_le64(a + 0x10, static_cast<std::uint64_t>(first_vcn));
    platform::put_le16(a + 0x20, static_cast<std::uint16_t>(pairs_off));
    platform::put_le64(a + 0x28, data_size);
    platform::put_le64(a + 0x30, data_size);
    platform::put_le64(a + 0x38, data_size);
    std::memcpy(a + pairs_off, pairs.data(), pairs.size());
    pos_ += len;
    return *this;
  }
  // The record as it lies on disk (sector tails replaced by the update sequence number).
  ByteVec finish(std::uint16_t usn = 0x0A0B) {
    platform::put_le32(&rec_[pos_], 0xFFFFFFFF);
    platform::put_le32(&rec_[0x18], static_cast<std::uint32_t>(pos_ + 8));
    platform::put_le32(&rec_[0x1C], static_cast<std::uint32_t>(rec_.size()));
    const std::size_t n = rec_.size() / 512 + 1;
    platform::put_le16(&rec_[0x30], usn);
    for (std::size_t i = 1; i < n; ++i) {
      std::size_t tail = 512 * i - 2;
      rec_[0x30 + 2 * i] = rec_[tail];
      rec_[0x30 + 2 * i + 1] = rec_[tail + 1];
      platform::put_le16(&rec_[tail], usn);
    }
    return rec_;
  }

 private:
  static std::size_t align8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }
  std::uint8_t* header(std::uint32_t type, std::size_t len, bool nonres, const std::u16string& name,
                       std::size_t name_off) {
    std::uint8_t* a = &rec_.at(pos_ + len + 8 - 1) - (len + 8 - 1);
    platform::put_le32(a, type);
    platform::put_le32(a + 4, static_cast<std::uint32_t>(len));
    a[8] = nonres ? 1 : 0;
    a[9] = static_cast<std::uint8_t>(name.size());
    platform::put_le16(a + 0x0A, static_cast<std::uint16_t>(name_off));
    for (std::size_t i = 0; i < name.size(); ++i) platform::put_le16(a + name_off + 2 * i, name[i]);
    return a;
  }
  ByteVec rec_;
  std::size_t pos_;
};

// A $FILE_NAME value: parent reference, sizes, namespace and name.
inline ByteVec file_name_value(std::uint64_t parent, const std::u16string& name, std::uint8_t ns = 1,
                               std::uint64_t size = 0) {
  ByteVec v(66 + 2 * name.size(), 0);
  platform::put_le64(&v[0], parent);
  platform::put_le64(&v[0x28], size);
  platform::put_le64(&v[0x30], size);
  v[0x40] = static_cast<std::uint8_t>(name.size());
  v[0x41] = ns;
  for (std::size_t i = 0; i < name.size(); ++i) platform::put_le16(&v[0x42 + 2 * i], name[i]);
  return v;
}

// A synthetic volume: a zeroed byte image with a given cluster size, records written at byte
// positions of the caller's choosing.
struct SyntheticVolume {
  std::uint32_t cluster = 1024;
  ByteVec bytes;
  SyntheticVolume(std::uint32_t cluster_size, std::size_t clusters) : cluster(cluster_size), bytes(cluster_size * clusters, 0) {}
  void put(std::uint64_t offset, const ByteVec& data) {
    std::memcpy(&bytes.at(offset + data.size() - 1) - (data.size() - 1), data.data(), data.size());
  }
  void put_cluster_fill(std::uint64_t lcn, std::uint8_t value) {
    std::memset(&bytes.at((lcn + 1) * cluster - 1) - (cluster - 1), value, cluster);
  }
};

}  // namespace kavro::testing
