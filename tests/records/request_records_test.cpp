/*
 * Tests the readers and writers for request and answer records. Each reader accepts a record
 * either as an object with named fields or as an array in field order, and returns either a value
 * or a refusal text. The writers produce compact or pretty JSON with a fixed key order. The
 * refusal helper turns a reader result into its refusal text, so each table row can state both
 * acceptance and the expected message.
 */
#include "records/request_records.hpp"

#include <gtest/gtest.h>

using namespace kavro::records;

namespace {

// The reader's refusal text, or "" when it accepts.
template <class R>
std::string refusal(const R& r) {
  // An accepted value has no refusal, so acceptance compares equal to the empty string.
  return r.has_value() ? std::string() : r.error();
}

}  // namespace

TEST(RequestRecords, StartScanRequestReader) {
  struct Case {
    const char* json;
    const char* refusal;
  } cases[] = {
      {R"({"name":"n","mode":"quick","sourceType":"volume","source":"E:"})", ""},
      {R"({"name":"n","mode":"quick","sourceType":"volume","source":"E:","allowSystem":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":"n","mode":"quick","sourceType":"volume","source":"E:","x":{}})", ""},
      {R"({"name":"n","mode":"quick","sourceType":"volume"})", "missing field `source`"},
      {R"(["n","quick","volume","E:"])", ""},
      {R"(["n","quick","volume","E:",true])", ""},
      {R"(["n","quick","volume"])",
       "invalid length 3, expected struct StartScanRequest with 5 elements"},
      {R"(["n","quick","volume","E:",true,1])",
       "invalid length 6, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct StartScanRequest"},
  };
  // Unknown object fields are ignored, and allowSystem may be absent but not null; in array form
  // the first four elements are required and the fifth is optional, so 3 and 6 elements are
  // refused.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(deserialize_start_scan_request_value(Json::parse(c.json))), c.refusal)
        << c.json;
  auto r = deserialize_start_scan_request_value(Json::parse(cases[0].json));
  // An absent allowSystem reads as false.
  EXPECT_FALSE(r->allow_system);
  EXPECT_EQ(r->source_type, "volume");
  EXPECT_TRUE(deserialize_start_scan_request_value(Json::parse(cases[5].json))->allow_system);
}

TEST(RequestRecords, RecoverRequestReader) {
  struct Case {
    const char* file_ids;
    const char* refusal;
  } cases[] = {
      {"[3, -1]", ""},
      {"[]", ""},
      {R"(["3"])", "invalid type: string \"3\", expected i64"},
      {"[1.5]", "invalid type: floating point `1.5`, expected i64"},
      {"null", "invalid type: null, expected a sequence"},
  };
  // fileIds must be a list of integers: negative values and empty lists pass, while strings,
  // fractions and null fail.
  for (const auto& c : cases) {
    Json j = Json::parse(R"({"taskId":"t","destination":"D:\\out"})");
    j["fileIds"] = Json::parse(c.file_ids);
    EXPECT_EQ(refusal(deserialize_recover_request_value(j)), c.refusal) << c.file_ids;
  }
  // The array form orders its fields as taskId, fileIds, destination.
  auto r = deserialize_recover_request_value(Json::parse(R"(["t",[3,-1],"D:\\out"])"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->file_ids, (std::vector<std::int64_t>{3, -1}));
  EXPECT_EQ(r->destination, "D:\\out");
  EXPECT_EQ(
      refusal(deserialize_recover_request_value(Json::parse(R"({"taskId":"t","fileIds":[]})"))),
      "missing field `destination`");
  EXPECT_EQ(refusal(deserialize_recover_request_value(Json::parse(R"(["t",[]])"))),
            "invalid length 2, expected struct RecoverRequest with 3 elements");
}

TEST(RequestRecords, ToolConfigValueReader) {
  auto all_absent = deserialize_tool_config_value(Json::parse("{}"));
  ASSERT_TRUE(all_absent.has_value());
  // Every field is optional, so an empty object equals the default ToolConfig.
  EXPECT_EQ(*all_absent, ToolConfig{});
  // An empty string is kept as a value, distinct from an absent field.
  EXPECT_EQ(deserialize_tool_config_value(Json::parse(R"({"ddrescue":""})"))->ddrescue, "");
  EXPECT_EQ(refusal(deserialize_tool_config_value(Json::parse(R"({"ddrescue":5})"))),
            "invalid type: integer `5`, expected a string");
  // Six elements are one more than the five fields; a shorter array leaves the remaining fields
  // absent.
  EXPECT_EQ(refusal(deserialize_tool_config_value(Json::parse("[null,null,null,null,null,null]"))),
            "invalid length 6, expected fewer elements in array");
  auto early = deserialize_tool_config_value(Json::parse(R"(["/d",null])"));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->ddrescue, "/d");
  EXPECT_FALSE(early->testdisk || early->photorec || early->fls || early->foremost);
  EXPECT_EQ(refusal(deserialize_tool_config_value(Json::parse("true"))),
            "invalid type: boolean `true`, expected struct ToolConfig");
}

TEST(RequestRecords, ConfigFileText) {
  ToolConfig only_fls;
  only_fls.fls = "C:\\tools\\fls.exe";
  // The pretty text names all five fields in a fixed order, writes null for absent ones, and
  // parses back to the same config.
  const std::string text = serialize_tool_config_pretty(only_fls);
  EXPECT_EQ(text,
            "{\n  \"ddrescue\": null,\n  \"testdisk\": null,\n  \"photorec\": null,\n"
            "  \"fls\": \"C:\\\\tools\\\\fls.exe\",\n  \"foremost\": null\n}");
  EXPECT_EQ(parse_tool_config_json(text).value(), only_fls);
  EXPECT_EQ(to_answer_json(only_fls),
            "{\"ddrescue\":null,\"testdisk\":null,\"photorec\":null,"
            "\"fls\":\"C:\\\\tools\\\\fls.exe\",\"foremost\":null}");

  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"{}", true},
      {" \r\n\t{\"fls\": \"a\"}\n ", true},
      {"{\"fls\": \"a\", \"other\": [1, {\"fls\": 2}], \"other\": 3}", true},
      {"[]", true},
      {"[\"a\", \"b\"]", true},
      {"\xEF\xBB\xBF{}", false},
      {"{}{}", false},
      {"{} x", false},
      {"{\"fls\": \"a\", \"fls\": \"b\"}", false},
      {"{\"fls\": 1}", false},
      {"", false},
      {"\"text\"", false},
      {"\f{}", false},
      {"{\"fls\": \"a\",}", false},
      {"[1,2,3,4,5,6]", false},
  };
  // Accepted are surrounding space, tab, CR and LF, unknown keys whatever they hold and even when
  // repeated, and arrays of up to five. Refused are a byte order mark, a form feed, trailing
  // content, a repeated known key, a wrong type, empty or non-container text, a trailing comma and
  // six elements.
  for (const auto& c : cases)
    EXPECT_EQ(parse_tool_config_json(c.text).has_value(), c.accepted) << c.text;
  EXPECT_EQ(refusal(parse_tool_config_json("{\"fls\": \"a\", \"fls\": \"b\"}")),
            "duplicate field `fls`");
  // The nested "fls": 2 inside the unknown key does not touch the top-level field.
  EXPECT_EQ(parse_tool_config_json(cases[2].text)->fls, "a");
}

TEST(RequestRecords, DeviceInfoForms) {
  DeviceInfo vol;
  vol.id = "vol_E";
  vol.name = "Data (E:)";
  vol.path = "E:\\";
  vol.raw_path = "\\\\.\\E:";
  vol.size_bytes = 18446744073709551615ull;
  vol.kind = "volume";
  vol.drive_letter = "E";
  vol.filesystem = "NTFS";
  vol.drive_type = "Fixed";
  // The maximum u64 size is written as an exact integer; isRemovable and isSystem appear even when
  // false, and unset optional fields such as busType are left out.
  EXPECT_EQ(to_answer_json(vol),
            "{\"id\":\"vol_E\",\"name\":\"Data (E:)\",\"path\":\"E:\\\\\","
            "\"rawPath\":\"\\\\\\\\.\\\\E:\",\"sizeBytes\":18446744073709551615,"
            "\"kind\":\"volume\",\"driveLetter\":\"E\",\"filesystem\":\"NTFS\","
            "\"driveType\":\"Fixed\",\"isRemovable\":false,\"isSystem\":false}");
  DeviceInfo disk;
  disk.id = "pd1";
  disk.name = "Disk 1";
  disk.path = "\\\\.\\PhysicalDrive1";
  disk.kind = "physical";
  disk.bus_type = "USB";
  disk.is_removable = true;
  disk.is_system = true;
  // For the disk, busType comes between isRemovable and isSystem, and the unset rawPath,
  // driveLetter, filesystem and driveType are absent; a vector is written as an array.
  EXPECT_EQ(to_answer_json(std::vector<DeviceInfo>{disk}),
            "[{\"id\":\"pd1\",\"name\":\"Disk 1\",\"path\":\"\\\\\\\\.\\\\PhysicalDrive1\","
            "\"sizeBytes\":0,\"kind\":\"physical\",\"isRemovable\":true,\"busType\":\"USB\","
            "\"isSystem\":true}]");
}

TEST(RequestRecords, RecoveryPayloads) {
  RecoverResult r;
  r.recovered = 2;
  r.failed = 5;
  r.errors = {"e1", "e2", "e3", "\xE2\x80\xA6"};
  r.needs_elevation = true;
  // Errors are written in the order given, and cancelled and skipped appear with their default
  // values.
  EXPECT_EQ(to_answer_json(r),
            "{\"recovered\":2,\"failed\":5,\"errors\":[\"e1\",\"e2\",\"e3\",\"\xE2\x80\xA6\"],"
            "\"needsElevation\":true,\"cancelled\":false,\"skipped\":0}");

  RecoverProgress p;
  p.progress = 1;
  p.done = 3;
  p.total = 3;
  p.recovered = 3;
  p.message = "done";
  const std::string no_name = to_answer_json(p);
  // progress is a double and prints as 1.0; an unset jobId prints as an empty string, and the
  // unset currentName is left out, which gives eight keys.
  EXPECT_EQ(no_name,
            "{\"jobId\":\"\",\"progress\":1.0,\"done\":3,\"total\":3,\"recovered\":3,"
            "\"failed\":0,\"paused\":false,\"message\":\"done\"}");
  EXPECT_EQ(OrderedJson::parse(no_name).size(), 8u);
  p.current_name = "a.txt";
  // Once currentName is set, it goes between paused and message.
  EXPECT_NE(to_answer_json(p).find("\"paused\":false,\"currentName\":\"a.txt\",\"message\""),
            std::string::npos);

  RecoverJobResult j;
  j.job_id = "job";
  j.result.cancelled = true;
  j.result.skipped = 4;
  // The nested result is written with all of its own keys inside the job record.
  EXPECT_EQ(to_answer_json(j),
            "{\"jobId\":\"job\",\"result\":{\"recovered\":0,\"failed\":0,\"errors\":[],"
            "\"needsElevation\":false,\"cancelled\":true,\"skipped\":4}}");
}
