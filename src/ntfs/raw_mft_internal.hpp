#pragma once
// Helpers shared by the files of raw_mft; not part of its interface.

#include <functional>

#include "ntfs/raw_mft.hpp"

namespace kavro::ntfs::detail {

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);

// mft_start_lcn * bytes_per_cluster + index * record_size, absent on overflow, a zero size or a
// record size above kMaxRecordSize.
std::optional<std::uint64_t> record_position(std::uint64_t bytes_per_cluster, std::uint64_t mft_start_lcn,
                                             std::uint64_t record_size, std::uint64_t index);
// True when the record states a record number of its own and it is not `index`.
bool states_other_number(Bytes record, std::uint64_t index);
// record_size bytes at pos, kept when they carry a record signature, then fixed up.
std::optional<std::vector<std::uint8_t>> read_one_record(platform::ByteSource& file, std::uint64_t pos,
                                                         std::uint32_t record_size);

// The unnamed $DATA stream of a file: its resident value, or its data size and the runs of all
// its pieces (extension records named by $ATTRIBUTE_LIST included) at their own VCNs.
struct UnnamedStream {
  bool resident = false;
  std::vector<std::uint8_t> value;
  std::uint64_t data_size = 0;
  std::vector<DataRun> runs;
};
using RecordReader = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t)>;
std::optional<UnnamedStream> unnamed_data_stream(const MftSource& source, Bytes record,
                                                 std::uint64_t record_number, const RecordReader& read);

}  // namespace kavro::ntfs::detail
