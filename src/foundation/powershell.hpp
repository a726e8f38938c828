#pragma once
// Storage queries run as a hidden child process whose JSON answer is read into records. The
// child is the platform's storage-facts program, given the script text. Every query is best
// effort: any failure gives no text or an empty list, never an error, and nothing is logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "foundation/channel.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"

namespace kavro::foundation {

struct PsVolume {
  std::optional<std::string> DriveLetter;
  std::optional<std::string> FileSystemLabel;
  std::optional<std::string> FileSystem;
  std::optional<std::uint64_t> Size;
  std::optional<std::string> DriveType;
};

struct PsDisk {
  std::optional<std::string> DeviceID;
  std::optional<std::string> FriendlyName;
  std::optional<std::uint64_t> Size;
  std::optional<std::string> BusType;
};

struct PartInfo {
  std::optional<std::string> DriveLetter;
  std::optional<bool> IsBoot;
  std::optional<bool> IsSystem;
  std::optional<std::uint64_t> DiskNumber;
  std::optional<std::string> Type;
};

// The child-process description of a query: not started yet.
platform::ChildCommand build_powershell_command(std::string_view script);

// What the waiter thread hands back: both outputs and the exit code, or the failed wait.
struct ChildOutcome {
  std::string out;
  std::string err;
  int exit_code = 0;
};
using ChildMessage = tl::expected<ChildOutcome, platform::IoError>;

// Body of the waiter thread: drains both pipes at once, waits for the end without limit and
// sends the outcome; a failed pipe read ends it without sending.
void run_child_output_thread(platform::ChildProcess child, Sender<ChildMessage> sender);

// A query's exit code with its decoded, trimmed standard output, when the child was started
// and ended within `deadline_seconds`. A child that overruns is left running; its late answer
// is dropped.
struct QueryCapture {
  int exit_code = 0;
  std::string text;
};
std::optional<QueryCapture> run_powershell_capture(std::string_view script,
                                                   std::uint64_t deadline_seconds);
// The same for any prepared command (the query's machinery on another program).
std::optional<QueryCapture> run_query_command(const platform::ChildCommand& command,
                                              std::uint64_t deadline_seconds);
// The output of a query that ended in time with exit code 0.
std::optional<std::string> run_powershell_query(std::string_view script,
                                                std::uint64_t deadline_seconds);

// Records from a query's output: empty for empty text and for any failure anywhere (one bad
// record empties the whole list).
template <class R>
std::vector<R> parse_ps_records(std::string_view text);

std::optional<PsVolume> deserialize_ps_volume(std::string_view json);
std::optional<PsDisk> deserialize_ps_disk(std::string_view json);
std::optional<PartInfo> deserialize_part_info(std::string_view json);
std::optional<std::vector<PsVolume>> visit_ps_volume_list(std::string_view json);
std::optional<std::vector<PsDisk>> visit_ps_disk_list(std::string_view json);
std::optional<std::vector<PartInfo>> visit_part_info_list(std::string_view json);

}  // namespace kavro::foundation
