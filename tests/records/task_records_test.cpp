/*
 * Checks the two JSON forms of the task records and the readers that take them back.
 * `to_answer_json` writes keys in field order with camelCase names, and `scan_task_to_value` /
 * `recovered_file_to_value` build a `Json` value whose compact dump has its keys sorted
 * alphabetically. The `deserialize_*_value` readers accept an object or a positional array and
 * return a result whose error text is compared word for word. Sample helpers build fixed records,
 * and each test changes fields on a copy before comparing exact strings.
 */
#include "records/task_records.hpp"

#include <limits>

#include <gtest/gtest.h>

using namespace kavro::records;

namespace {

// Fills every ScanTask field except `message`, so the answer form shows `"message":null`.
// `kTaskAnswer` is the exact text this record produces.
ScanTask sample_task() {
  ScanTask t;
  t.id = "6f1c";
  t.name = "E:";
  t.mode = "quick";
  t.source_type = "volume";
  t.source = "E:";
  t.status = "running";
  t.progress = 0.5;
  t.created_at = "2026-12-15T10:00:00+00:00";
  t.updated_at = "2026-12-15T10:00:05+00:00";
  return t;
}

// Leaves mime type, recoverable path, inode and modified time unset, so all four appear as null in
// both forms.
RecoveredFile sample_file() {
  RecoveredFile f;
  f.id = 7;
  f.task_id = "6f1c";
  f.path = "/Deleted/a.jpg";
  f.name = "a.jpg";
  f.size = 1024;
  f.category = "image";
  f.deleted = true;
  return f;
}

// Also serves as the object that ScanTaskReader edits case by case.
const char kTaskAnswer[] =
    "{\"id\":\"6f1c\",\"name\":\"E:\",\"mode\":\"quick\",\"sourceType\":\"volume\","
    "\"source\":\"E:\",\"status\":\"running\",\"progress\":0.5,\"message\":null,"
    "\"createdAt\":\"2026-12-15T10:00:00+00:00\",\"updatedAt\":\"2026-12-15T10:00:05+00:00\"}";

}  // namespace

TEST(TaskRecords, ScanTaskForms) {
  ScanTask t = sample_task();
  EXPECT_EQ(to_answer_json(t), kTaskAnswer);
  // An empty list gives "[]", and two tasks are joined by a single comma with no spaces.
  EXPECT_EQ(to_answer_json(std::vector<ScanTask>{}), "[]");
  EXPECT_EQ(to_answer_json(std::vector<ScanTask>{t, t}),
            std::string("[") + kTaskAnswer + "," + kTaskAnswer + "]");
  t.message = "MSG|scanPhasePrepare";
  EXPECT_NE(to_answer_json(t).find("\"message\":\"MSG|scanPhasePrepare\""), std::string::npos);
  // The value form sorts keys alphabetically, so createdAt comes first and updatedAt last, unlike
  // the field order of the answer form.
  EXPECT_EQ(dump_compact(scan_task_to_value(t)),
            "{\"createdAt\":\"2026-12-15T10:00:00+00:00\",\"id\":\"6f1c\","
            "\"message\":\"MSG|scanPhasePrepare\",\"mode\":\"quick\",\"name\":\"E:\","
            "\"progress\":0.5,\"source\":\"E:\",\"sourceType\":\"volume\",\"status\":\"running\","
            "\"updatedAt\":\"2026-12-15T10:00:05+00:00\"}");

  // A progress that is not finite is written as null, and such an object does not read back.
  t.progress = std::numeric_limits<double>::quiet_NaN();
  const std::string nan_text = to_answer_json(t);
  EXPECT_NE(nan_text.find("\"progress\":null"), std::string::npos);
  EXPECT_EQ(deserialize_scan_task_value(Json::parse(nan_text)).error(),
            "invalid type: null, expected f64");
  // The value form also stores null for the non-finite progress rather than keeping the NaN.
  EXPECT_TRUE(scan_task_to_value(t)["progress"].is_null());
}

TEST(TaskRecords, RecoveredFileForms) {
  RecoveredFile f = sample_file();
  // Every one of the 11 keys is written, and unset optionals are written as null rather than left
  // out.
  EXPECT_EQ(to_answer_json(f),
            "{\"id\":7,\"taskId\":\"6f1c\",\"path\":\"/Deleted/a.jpg\",\"name\":\"a.jpg\","
            "\"size\":1024,\"mimeType\":null,\"category\":\"image\",\"deleted\":true,"
            "\"recoverablePath\":null,\"inode\":null,\"modifiedAt\":null}");
  f.inode = "fat32:5:1024";
  f.mime_type = "image/jpeg";
  EXPECT_EQ(dump_compact(recovered_file_to_value(f)),
            "{\"category\":\"image\",\"deleted\":true,\"id\":7,\"inode\":\"fat32:5:1024\","
            "\"mimeType\":\"image/jpeg\",\"modifiedAt\":null,\"name\":\"a.jpg\","
            "\"path\":\"/Deleted/a.jpg\",\"recoverablePath\":null,\"size\":1024,"
            "\"taskId\":\"6f1c\"}");
  // The value form reads back into the same record.
  auto back = deserialize_recovered_file_value(recovered_file_to_value(f));
  // The streamed error text goes into the failure message, and the ASSERT stops the test before
  // `back` is dereferenced.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->inode, f.inode);
  EXPECT_EQ(back->mime_type, f.mime_type);
  EXPECT_FALSE(back->recoverable_path.has_value());
  EXPECT_EQ(back->size, 1024);
}

TEST(TaskRecords, TreeRecords) {
  TreeEntry e;
  e.id = 3;
  e.task_id = "t";
  e.name = "Deleted";
  e.tree_path = "/Deleted";
  e.is_directory = true;
  e.category = "other";
  e.has_deleted_children = true;
  // A count of four billion is written in full as 4000000000 in the expected text below.
  e.deleted_file_count = 4000000000u;
  const std::string plain = to_answer_json(e);
  EXPECT_EQ(plain,
            "{\"id\":3,\"taskId\":\"t\",\"parentId\":null,\"name\":\"Deleted\","
            "\"treePath\":\"/Deleted\",\"isDirectory\":true,\"size\":0,\"mimeType\":null,"
            "\"category\":\"other\",\"deleted\":false,\"recoverablePath\":null,\"inode\":null,"
            "\"hasDeletedChildren\":true,\"deletedFileCount\":4000000000}");
  // The plain form has 14 keys: an unset parentId is still written as null, but the unset
  // recoverySource and recoveryScore keys are left out entirely.
  EXPECT_EQ(OrderedJson::parse(plain).size(), 14u);
  e.parent_id = 1;
  e.recovery_source = "mft";
  e.recovery_score = 1.0;
  const std::string full = to_answer_json(e);
  EXPECT_NE(full.find("\"parentId\":1,"), std::string::npos);
  // Once set, the two recovery keys follow deletedFileCount, and a score of 1.0 keeps its decimal
  // point.
  EXPECT_NE(full.find("\"deletedFileCount\":4000000000,\"recoverySource\":\"mft\","
                      "\"recoveryScore\":1.0}"),
            std::string::npos);

  // TreeNode keeps a negative size as -1, nests its children recursively, and writes
  // `"children":[]` for a leaf.
  TreeNode file;
  file.id = 9;
  file.name = "a.txt";
  file.size = -1;
  TreeNode dir;
  dir.id = 2;
  dir.name = "docs";
  dir.is_directory = true;
  dir.children = {file};
  EXPECT_EQ(to_answer_json(dir),
            "{\"id\":2,\"name\":\"docs\",\"isDirectory\":true,\"size\":0,\"deleted\":false,"
            "\"hasDeletedChildren\":false,\"deletedFileCount\":0,\"children\":["
            "{\"id\":9,\"name\":\"a.txt\",\"isDirectory\":false,\"size\":-1,\"deleted\":false,"
            "\"hasDeletedChildren\":false,\"deletedFileCount\":0,\"children\":[]}]}");
  // An unset category is left out of a TreeNode, and once set it appears right after "deleted".
  file.category = "document";
  EXPECT_NE(to_answer_json(file).find("\"deleted\":false,\"category\":\"document\","),
            std::string::npos);
}

TEST(TaskRecords, PageAndPreview) {
  FilePage page;
  page.total = 1;
  page.offset = 0;
  page.limit = 200;
  EXPECT_EQ(to_answer_json(page), "{\"files\":[],\"total\":1,\"offset\":0,\"limit\":200}");
  page.files = {sample_file()};
  // `rfind` with start 0 only matches at position 0, so this checks that the text begins with the
  // files array holding the sample file.
  EXPECT_EQ(to_answer_json(page).rfind("{\"files\":[{\"id\":7,", 0), 0u);

  FilePreview p;
  p.kind = "text";
  p.text = "hello\n";
  // Unset FilePreview fields are left out rather than written as null, and the newline is escaped
  // as \n.
  EXPECT_EQ(to_answer_json(p), "{\"kind\":\"text\",\"text\":\"hello\\n\"}");
  p.mime = "text/plain";
  p.data_base64 = "aGk=";
  p.hex = "00";
  p.message = "m";
  EXPECT_EQ(to_answer_json(p),
            "{\"kind\":\"text\",\"mime\":\"text/plain\",\"dataBase64\":\"aGk=\","
            "\"text\":\"hello\\n\",\"hex\":\"00\",\"message\":\"m\"}");
}

// Each case pairs an input with the exact refusal text, or nullptr when the reader must accept it.
TEST(TaskRecords, ScanTaskReader) {
  const Json base = Json::parse(kTaskAnswer);
  struct Case {
    const char* what;
    Json value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"answer form", base, nullptr},
      {"extra key",
       [&] {
         Json j = base;
         j["extra"] = {1, 2};
         return j;
       }(),
       nullptr},
      {"no message",
       [&] {
         // A missing optional `message` is accepted, but a missing required `status` is refused.
         Json j = base;
         j.erase("message");
         return j;
       }(),
       nullptr},
      {"no status",
       [&] {
         Json j = base;
         j.erase("status");
         return j;
       }(),
       "missing field `status`"},
      {"integer progress",
       [&] {
         // An integer progress is accepted as a floating value; a string is not.
         Json j = base;
         j["progress"] = 1;
         return j;
       }(),
       nullptr},
      {"text progress",
       [&] {
         Json j = base;
         j["progress"] = "1";
         return j;
       }(),
       "invalid type: string \"1\", expected f64"},
      {"string", Json("task"), "invalid type: string \"task\", expected struct ScanTask"},
      {"number", Json(3), "invalid type: integer `3`, expected struct ScanTask"},
      {"nine elements", Json::parse(R"(["a","b","c","d","e","f",0.5,null,"x"])"),
       "invalid length 9, expected struct ScanTask with 10 elements"},
      {"ten elements", Json::parse(R"(["a","b","c","d","e","f",1,null,"x","y"])"), nullptr},
      {"eleven elements", Json::parse(R"(["a","b","c","d","e","f",1,null,"x","y","z"])"),
       "invalid length 11, expected fewer elements in array"},
      {"bad element before the end", Json::parse(R"(["a",2])"),
       "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    // For a failure, `r.error()` must match the expected text exactly.
    auto r = deserialize_scan_task_value(c.value);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.refusal) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
    }
  }
  auto t = deserialize_scan_task_value(base);
  EXPECT_FALSE(t->message.has_value());
  EXPECT_EQ(t->source_type, "volume");
  EXPECT_EQ(t->progress, 0.5);
  // cases[9] is the ten-element array, read positionally in field order, so its seventh element 1
  // becomes progress 1.0 and its last element "y" becomes updated_at.
  auto arr = deserialize_scan_task_value(cases[9].value);
  EXPECT_EQ(arr->progress, 1.0);
  EXPECT_EQ(arr->updated_at, "y");
}

TEST(TaskRecords, RecoveredFileReader) {
  const Json base = recovered_file_to_value(sample_file());
  auto with_id = [&](const char* text) {
    Json j = base;
    j["id"] = Json::parse(text);
    return deserialize_recovered_file_value(j);
  };
  // 9223372036854775808 is one more than the largest i64, so it is refused as an invalid value,
  // not an invalid type.
  EXPECT_EQ(with_id("9223372036854775808").error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(with_id("-5").value().id, -5);
  // An integral float is still refused, and 1e2 is reported as the floating point 100.0.
  EXPECT_EQ(with_id("1.0").error(), "invalid type: floating point `1.0`, expected i64");
  EXPECT_EQ(with_id("1e2").error(), "invalid type: floating point `100.0`, expected i64");
  Json no_deleted = base;
  no_deleted.erase("deleted");
  EXPECT_EQ(deserialize_recovered_file_value(no_deleted).error(), "missing field `deleted`");
  // A positional RecoveredFile needs 11 elements, so 10 are refused by length.
  EXPECT_EQ(deserialize_recovered_file_value(
                Json::array({1, "t", "/a", "a", 0, nullptr, "other", false, nullptr, nullptr}))
                .error(),
            "invalid length 10, expected struct RecoveredFile with 11 elements");
}
