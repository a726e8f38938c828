/*
 * Gives the page's request records and the tool configuration their JSON forms. Field tables drive
 * read_record for the three readers, and each to_answer_value builds an insertion-ordered answer
 * object. config.json text takes two passes: a SAX pass with DuplicateKeyCheck checks the syntax
 * and repeated path keys, then a normal parse builds the value that deserialize_tool_config_value
 * reads. serialize_tool_config_pretty writes the pretty answer form, with the same five keys the
 * reader's table names.
 */
#include "records/request_records.hpp"

namespace kavro::records {

namespace {

using ScanField = FieldSpec<StartScanRequest>;
// Table order is also the array form's element order. allowSystem is Defaulted, and read_record
// checks only Required fields, so a missing allowSystem keeps the false of the default-built
// record.
const ScanField kStartScanFields[] = {
    {"name", ScanField::Presence::Required,
     read_into<StartScanRequest, read_text, &StartScanRequest::name>},
    {"mode", ScanField::Presence::Required,
     read_into<StartScanRequest, read_text, &StartScanRequest::mode>},
    {"sourceType", ScanField::Presence::Required,
     read_into<StartScanRequest, read_text, &StartScanRequest::source_type>},
    {"source", ScanField::Presence::Required,
     read_into<StartScanRequest, read_text, &StartScanRequest::source>},
    {"allowSystem", ScanField::Presence::Defaulted,
     read_into<StartScanRequest, read_bool, &StartScanRequest::allow_system>},
};

using RecoverField = FieldSpec<RecoverRequest>;
// All three fields are required: the object form needs every key and the array form exactly three
// elements.
const RecoverField kRecoverFields[] = {
    {"taskId", RecoverField::Presence::Required,
     read_into<RecoverRequest, read_text, &RecoverRequest::task_id>},
    {"fileIds", RecoverField::Presence::Required,
     read_into<RecoverRequest, read_i64_list, &RecoverRequest::file_ids>},
    {"destination", RecoverField::Presence::Required,
     read_into<RecoverRequest, read_text, &RecoverRequest::destination>},
};

using ToolField = FieldSpec<ToolConfig>;
constexpr auto kToolOptional = ToolField::Presence::Optional;
// Every path is Optional and min_elements is 0, so an empty object or an empty array reads as a
// ToolConfig with all five paths absent. This table's size also sizes seen_ in DuplicateKeyCheck.
const ToolField kToolFields[] = {
    {"ddrescue", kToolOptional, read_into<ToolConfig, read_optional_text, &ToolConfig::ddrescue>},
    {"testdisk", kToolOptional, read_into<ToolConfig, read_optional_text, &ToolConfig::testdisk>},
    {"photorec", kToolOptional, read_into<ToolConfig, read_optional_text, &ToolConfig::photorec>},
    {"fls", kToolOptional, read_into<ToolConfig, read_optional_text, &ToolConfig::fls>},
    {"foremost", kToolOptional, read_into<ToolConfig, read_optional_text, &ToolConfig::foremost>},
};

// Meets config.json's text as it is written: keeps the syntax check of the library and adds
// what a parsed value can no longer show, a path key that appears twice in the top object.
class DuplicateKeyCheck : public nlohmann::json_sax<Json> {
 public:
  // Holds the duplicate_field text for the first path key met twice; the key handler then returns
  // false, which stops the SAX parse.
  std::optional<std::string> duplicate;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // depth_ counts open objects and arrays alike, so depth 1 is inside the outermost value; keys of
  // objects nested in it sit at depth 2 or deeper.
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Only keys of the top object are checked, and only against the five table keys: for
  // {"fls":"a","fls":"b"} the second "fls" finds its flag set and stops the parse, while a
  // repeated unknown key passes.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < std::size(kToolFields); ++i) {
      if (k != kToolFields[i].key) continue;
      if (seen_[i]) {
        duplicate = duplicate_field(k);
        return false;
      }
      seen_[i] = true;
    }
    return true;
  }
  // Keeps the library's message so parse_tool_config_json can return it as the refusal; returning
  // false ends the parse.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
  std::string error;

 private:
  int depth_ = 0;
  // One flag per table entry, in table order, sized from kToolFields so the two cannot disagree.
  bool seen_[std::size(kToolFields)] = {};
};

}  // namespace

// All five keys are always written, null for an absent path; DeviceInfo below leaves its absent
// optional members out instead.
OrderedJson to_answer_value(const ToolConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["ddrescue"] = optional_value<OrderedJson>(c.ddrescue);
  o["testdisk"] = optional_value<OrderedJson>(c.testdisk);
  o["photorec"] = optional_value<OrderedJson>(c.photorec);
  o["fls"] = optional_value<OrderedJson>(c.fls);
  o["foremost"] = optional_value<OrderedJson>(c.foremost);
  return o;
}

OrderedJson to_answer_value(const DeviceInfo& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["name"] = d.name;
  o["path"] = d.path;
  if (d.raw_path) o["rawPath"] = *d.raw_path;
  o["sizeBytes"] = d.size_bytes;
  o["kind"] = d.kind;
  if (d.drive_letter) o["driveLetter"] = *d.drive_letter;
  if (d.filesystem) o["filesystem"] = *d.filesystem;
  if (d.drive_type) o["driveType"] = *d.drive_type;
  o["isRemovable"] = d.is_removable;
  if (d.bus_type) o["busType"] = *d.bus_type;
  o["isSystem"] = d.is_system;
  return o;
}

OrderedJson to_answer_value(const RecoverResult& r) {
  OrderedJson o = OrderedJson::object();
  o["recovered"] = r.recovered;
  o["failed"] = r.failed;
  o["errors"] = r.errors;
  o["needsElevation"] = r.needs_elevation;
  o["cancelled"] = r.cancelled;
  o["skipped"] = r.skipped;
  return o;
}

// progress goes through number_value, so NaN or infinity becomes null; jobId is written even when
// empty.
OrderedJson to_answer_value(const RecoverProgress& p) {
  OrderedJson o = OrderedJson::object();
  o["jobId"] = p.job_id;
  o["progress"] = number_value<OrderedJson>(p.progress);
  o["done"] = p.done;
  o["total"] = p.total;
  o["recovered"] = p.recovered;
  o["failed"] = p.failed;
  o["paused"] = p.paused;
  if (!p.current_name.empty()) o["currentName"] = p.current_name;
  o["message"] = p.message;
  return o;
}

OrderedJson to_answer_value(const RecoverJobResult& r) {
  OrderedJson o = OrderedJson::object();
  o["jobId"] = r.job_id;
  o["result"] = to_answer_value(r.result);
  return o;
}

ReadResult<StartScanRequest> deserialize_start_scan_request_value(const Json& v) {
  // min_elements 4 lets the array form leave out the defaulted last field: four or five elements
  // are read, three are refused with this length text, six with the "fewer elements in array"
  // text.
  static const RecordShape shape{"struct StartScanRequest",
                                 "struct StartScanRequest with 5 elements", 4};
  return read_record(v, shape, kStartScanFields);
}

ReadResult<RecoverRequest> deserialize_recover_request_value(const Json& v) {
  static const RecordShape shape{"struct RecoverRequest", "struct RecoverRequest with 3 elements",
                                 3};
  return read_record(v, shape, kRecoverFields);
}

ReadResult<ToolConfig> deserialize_tool_config_value(const Json& v) {
  // With min_elements 0 no array is too short, so the empty length text is never shown; an array
  // longer than five is still refused.
  static const RecordShape shape{"struct ToolConfig", "", 0};
  return read_record(v, shape, kToolFields);
}

ReadResult<ToolConfig> parse_tool_config_json(std::string_view text) {
  // The library would skip a byte-order mark silently; the file is written without one and a
  // text that has one is not ours.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return tl::unexpected(std::string("expected value at line 1 column 1"));
  DuplicateKeyCheck check;
  // Strict mode needs the whole text to be one value with only white space after it; a handler
  // that stops the parse early also makes ok false.
  const bool ok = Json::sax_parse(text, &check, Json::input_format_t::json, /*strict=*/true);
  // Checked before ok, since a duplicate stops the parse with ok false and its text must be the
  // one returned.
  if (check.duplicate) return tl::unexpected(*check.duplicate);
  if (!ok) return tl::unexpected(check.error.empty() ? std::string("invalid JSON") : check.error);
  // Parses the same text again to build the value; the SAX pass has already accepted this text.
  return deserialize_tool_config_value(Json::parse(text));
}

std::string serialize_tool_config_pretty(const ToolConfig& c) {
  return dump_pretty(to_answer_value(c));
}

}  // namespace kavro::records
