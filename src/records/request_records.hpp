#pragma once
// The records of the page's requests, the scan sources, the outside-tool configuration and the
// course and end of a recovery.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_form.hpp"
#include "records/task_records.hpp"

namespace kavro::records {

struct StartScanRequest {
  std::string name;
  std::string mode;
  std::string source_type;
  std::string source;
  bool allow_system = false;
};

struct RecoverRequest {
  std::string task_id;
  std::vector<std::int64_t> file_ids;
  std::string destination;
};

struct ToolConfig {
  std::optional<std::string> ddrescue;
  std::optional<std::string> testdisk;
  std::optional<std::string> photorec;
  std::optional<std::string> fls;
  std::optional<std::string> foremost;
  friend bool operator==(const ToolConfig&, const ToolConfig&) = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::string> raw_path;
  std::uint64_t size_bytes = 0;
  std::string kind;  // "volume" or "physical"
  std::optional<std::string> drive_letter;
  std::optional<std::string> filesystem;
  std::optional<std::string> drive_type;
  bool is_removable = false;
  std::optional<std::string> bus_type;
  bool is_system = false;
};

struct RecoverResult {
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> errors;
  bool needs_elevation = false;
  bool cancelled = false;
  std::uint64_t skipped = 0;
};

struct RecoverProgress {
  std::string job_id;  // empty for a recovery that runs inside the command
  double progress = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  bool paused = false;
  std::string current_name;  // left out when empty
  std::string message;
};

struct RecoverJobResult {
  std::string job_id;
  RecoverResult result;
};

OrderedJson to_answer_value(const ToolConfig& c);
OrderedJson to_answer_value(const DeviceInfo& d);
OrderedJson to_answer_value(const RecoverResult& r);
OrderedJson to_answer_value(const RecoverProgress& p);
OrderedJson to_answer_value(const RecoverJobResult& r);

ReadResult<StartScanRequest> deserialize_start_scan_request_value(const Json& v);
ReadResult<RecoverRequest> deserialize_recover_request_value(const Json& v);
ReadResult<ToolConfig> deserialize_tool_config_value(const Json& v);

// Reads config.json's whole text: one object or array (no byte-order mark), white space around
// it and nothing else; a path key given twice is refused.
ReadResult<ToolConfig> parse_tool_config_json(std::string_view text);

// The config.json text: the five paths in pretty form, null for an absent one.
std::string serialize_tool_config_pretty(const ToolConfig& c);

}  // namespace kavro::records
