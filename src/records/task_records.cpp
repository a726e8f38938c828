/*
 * Gives the scan-task records and the records of found files their JSON forms. ScanTask and
 * RecoveredFile each have one builder template that fills either an OrderedJson, keeping field
 * order for the answer form sent to the page, or a sorted-key Json for the value form; field
 * tables drive read_record to read them back. Tree entries, tree nodes, file pages and previews
 * have only an answer form, and nodes and pages build theirs from the answer forms of what they
 * hold.
 */
#include "records/task_records.hpp"

namespace kavro::records {

namespace {

// One function per record fills either kind of object, so the two forms cannot drift apart.
template <class J>
J scan_task_object(const ScanTask& t) {
  // Every member is always written, message as null when absent and progress as null when not
  // finite, so both forms carry the same ten keys.
  J o = J::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["mode"] = t.mode;
  o["sourceType"] = t.source_type;
  o["source"] = t.source;
  o["status"] = t.status;
  o["progress"] = number_value<J>(t.progress);
  o["message"] = optional_value<J>(t.message);
  o["createdAt"] = t.created_at;
  o["updatedAt"] = t.updated_at;
  return o;
}

template <class J>
J recovered_file_object(const RecoveredFile& f) {
  // The four optional members are written as null when absent, never left out, so the object
  // always has all eleven keys.
  J o = J::object();
  o["id"] = f.id;
  o["taskId"] = f.task_id;
  o["path"] = f.path;
  o["name"] = f.name;
  o["size"] = f.size;
  o["mimeType"] = optional_value<J>(f.mime_type);
  o["category"] = f.category;
  o["deleted"] = f.deleted;
  o["recoverablePath"] = optional_value<J>(f.recoverable_path);
  o["inode"] = optional_value<J>(f.inode);
  o["modifiedAt"] = optional_value<J>(f.modified_at);
  return o;
}

using TaskField = FieldSpec<ScanTask>;
using FileField = FieldSpec<RecoveredFile>;
// Presence is nested in each FieldSpec instantiation, so the ScanTask and RecoveredFile tables
// need constants of two distinct types.
constexpr auto kRequired = TaskField::Presence::Required;
constexpr auto kOptional = TaskField::Presence::Optional;
constexpr auto kFileRequired = FileField::Presence::Required;
constexpr auto kFileOptional = FileField::Presence::Optional;

// Order is the array form's element order. message is the only Optional field, so the object form
// may omit it, yet an array must hold all ten values since min_elements is 10.
const TaskField kTaskFields[] = {
    {"id", kRequired, read_into<ScanTask, read_text, &ScanTask::id>},
    {"name", kRequired, read_into<ScanTask, read_text, &ScanTask::name>},
    {"mode", kRequired, read_into<ScanTask, read_text, &ScanTask::mode>},
    {"sourceType", kRequired, read_into<ScanTask, read_text, &ScanTask::source_type>},
    {"source", kRequired, read_into<ScanTask, read_text, &ScanTask::source>},
    {"status", kRequired, read_into<ScanTask, read_text, &ScanTask::status>},
    {"progress", kRequired, read_into<ScanTask, read_f64, &ScanTask::progress>},
    {"message", kOptional, read_into<ScanTask, read_optional_text, &ScanTask::message>},
    {"createdAt", kRequired, read_into<ScanTask, read_text, &ScanTask::created_at>},
    {"updatedAt", kRequired, read_into<ScanTask, read_text, &ScanTask::updated_at>},
};

// Order is the array form's element order; mimeType, recoverablePath, inode and modifiedAt may be
// missing from an object, but an array needs all eleven values.
const FileField kFileFields[] = {
    {"id", kFileRequired, read_into<RecoveredFile, read_i64, &RecoveredFile::id>},
    {"taskId", kFileRequired, read_into<RecoveredFile, read_text, &RecoveredFile::task_id>},
    {"path", kFileRequired, read_into<RecoveredFile, read_text, &RecoveredFile::path>},
    {"name", kFileRequired, read_into<RecoveredFile, read_text, &RecoveredFile::name>},
    {"size", kFileRequired, read_into<RecoveredFile, read_i64, &RecoveredFile::size>},
    {"mimeType", kFileOptional,
     read_into<RecoveredFile, read_optional_text, &RecoveredFile::mime_type>},
    {"category", kFileRequired, read_into<RecoveredFile, read_text, &RecoveredFile::category>},
    {"deleted", kFileRequired, read_into<RecoveredFile, read_bool, &RecoveredFile::deleted>},
    {"recoverablePath", kFileOptional,
     read_into<RecoveredFile, read_optional_text, &RecoveredFile::recoverable_path>},
    {"inode", kFileOptional, read_into<RecoveredFile, read_optional_text, &RecoveredFile::inode>},
    {"modifiedAt", kFileOptional,
     read_into<RecoveredFile, read_optional_text, &RecoveredFile::modified_at>},
};

}  // namespace

OrderedJson to_answer_value(const ScanTask& t) {
  return scan_task_object<OrderedJson>(t);
}
OrderedJson to_answer_value(const RecoveredFile& f) {
  return recovered_file_object<OrderedJson>(f);
}

// Unlike RecoveredFile's form, recoverySource and recoveryScore are left out when absent, and a
// present score that is NaN or infinite is written as a null member; parentId, mimeType,
// recoverablePath and inode are written as null.
OrderedJson to_answer_value(const TreeEntry& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["taskId"] = e.task_id;
  o["parentId"] = optional_value<OrderedJson>(e.parent_id);
  o["name"] = e.name;
  o["treePath"] = e.tree_path;
  o["isDirectory"] = e.is_directory;
  o["size"] = e.size;
  o["mimeType"] = optional_value<OrderedJson>(e.mime_type);
  o["category"] = e.category;
  o["deleted"] = e.deleted;
  o["recoverablePath"] = optional_value<OrderedJson>(e.recoverable_path);
  o["inode"] = optional_value<OrderedJson>(e.inode);
  o["hasDeletedChildren"] = e.has_deleted_children;
  o["deletedFileCount"] = e.deleted_file_count;
  if (e.recovery_source) o["recoverySource"] = *e.recovery_source;
  if (e.recovery_score) o["recoveryScore"] = number_value<OrderedJson>(*e.recovery_score);
  return o;
}

// Recurses into children, so the output nests as the tree does and the recursion is as deep as the
// tree is high; a leaf still gets an empty children array.
OrderedJson to_answer_value(const TreeNode& n) {
  OrderedJson o = OrderedJson::object();
  o["id"] = n.id;
  o["name"] = n.name;
  o["isDirectory"] = n.is_directory;
  o["size"] = n.size;
  o["deleted"] = n.deleted;
  if (n.category) o["category"] = *n.category;
  o["hasDeletedChildren"] = n.has_deleted_children;
  o["deletedFileCount"] = n.deleted_file_count;
  OrderedJson children = OrderedJson::array();
  for (const auto& c : n.children) children.push_back(to_answer_value(c));
  o["children"] = std::move(children);
  return o;
}

// Each file takes RecoveredFile's answer form, nulls included; total, offset and limit are copied
// as they stand, not checked against the list.
OrderedJson to_answer_value(const FilePage& p) {
  OrderedJson o = OrderedJson::object();
  OrderedJson files = OrderedJson::array();
  for (const auto& f : p.files) files.push_back(to_answer_value(f));
  o["files"] = std::move(files);
  o["total"] = p.total;
  o["offset"] = p.offset;
  o["limit"] = p.limit;
  return o;
}

// Only kind is always present; every other member appears only when set.
OrderedJson to_answer_value(const FilePreview& p) {
  OrderedJson o = OrderedJson::object();
  o["kind"] = p.kind;
  if (p.mime) o["mime"] = *p.mime;
  if (p.data_base64) o["dataBase64"] = *p.data_base64;
  if (p.text) o["text"] = *p.text;
  if (p.hex) o["hex"] = *p.hex;
  if (p.message) o["message"] = *p.message;
  return o;
}

// Same builder as the answer form, so the keys match, but Json keeps them sorted instead of in
// field order.
Json scan_task_to_value(const ScanTask& t) {
  return scan_task_object<Json>(t);
}
Json recovered_file_to_value(const RecoveredFile& f) {
  return recovered_file_object<Json>(f);
}

// Fields are read before the length is checked, so a wrong type among the first values is reported
// first; nine values are then refused with this length text and eleven with the "fewer elements in
// array" text.
ReadResult<ScanTask> deserialize_scan_task_value(const Json& v) {
  static const RecordShape shape{"struct ScanTask", "struct ScanTask with 10 elements", 10};
  return read_record(v, shape, kTaskFields);
}

// An array must hold exactly eleven values: fewer get this length text, more get the "fewer
// elements in array" text.
ReadResult<RecoveredFile> deserialize_recovered_file_value(const Json& v) {
  static const RecordShape shape{"struct RecoveredFile", "struct RecoveredFile with 11 elements",
                                 11};
  return read_record(v, shape, kFileFields);
}

}  // namespace kavro::records
