#pragma once
// The records that describe scan tasks and what they found, as the page receives them and as
// the scan-information file stores them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_form.hpp"

namespace kavro::records {

struct ScanTask {
  std::string id;
  std::string name;
  std::string mode;
  std::string source_type;
  std::string source;
  std::string status;  // the task status by name
  double progress = 0;
  std::optional<std::string> message;
  std::string created_at;  // RFC 3339
  std::string updated_at;
};

struct RecoveredFile {
  std::int64_t id = 0;
  std::string task_id;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::optional<std::string> mime_type;
  std::string category;
  bool deleted = false;
  std::optional<std::string> recoverable_path;
  std::optional<std::string> inode;
  std::optional<std::string> modified_at;
};

struct TreeEntry {
  std::int64_t id = 0;
  std::string task_id;
  std::optional<std::int64_t> parent_id;
  std::string name;
  std::string tree_path;
  bool is_directory = false;
  std::int64_t size = 0;
  std::optional<std::string> mime_type;
  std::string category;
  bool deleted = false;
  std::optional<std::string> recoverable_path;
  std::optional<std::string> inode;
  bool has_deleted_children = false;
  std::uint32_t deleted_file_count = 0;
  std::optional<std::string> recovery_source;  // left out when absent
  std::optional<double> recovery_score;        // left out when absent
};

struct TreeNode {
  std::int64_t id = 0;
  std::string name;
  bool is_directory = false;
  std::int64_t size = 0;
  bool deleted = false;
  std::optional<std::string> category;  // left out when absent
  bool has_deleted_children = false;
  std::uint32_t deleted_file_count = 0;
  std::vector<TreeNode> children;
};

struct FilePage {
  std::vector<RecoveredFile> files;
  std::int64_t total = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct FilePreview {
  std::string kind;
  std::optional<std::string> mime;
  std::optional<std::string> data_base64;
  std::optional<std::string> text;
  std::optional<std::string> hex;
  std::optional<std::string> message;
};

// Answer form as a value tree (members in field order).
OrderedJson to_answer_value(const ScanTask& t);
OrderedJson to_answer_value(const RecoveredFile& f);
OrderedJson to_answer_value(const TreeEntry& e);
OrderedJson to_answer_value(const TreeNode& n);
OrderedJson to_answer_value(const FilePage& p);
OrderedJson to_answer_value(const FilePreview& p);

// Answer form as compact text; a list of records is an array of their answer forms.
template <class T>
std::string to_answer_json(const T& record) {
  return dump_compact(to_answer_value(record));
}
template <class T>
std::string to_answer_json(const std::vector<T>& list) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& r : list) arr.push_back(to_answer_value(r));
  return dump_compact(arr);
}

// Value form: the same members, keys sorted.
Json scan_task_to_value(const ScanTask& t);
Json recovered_file_to_value(const RecoveredFile& f);

// Readers of the object or array form, with the refusal texts of every record reader.
ReadResult<ScanTask> deserialize_scan_task_value(const Json& v);
ReadResult<RecoveredFile> deserialize_recovered_file_value(const Json& v);

}  // namespace kavro::records
