/*
 * Tests parsing of PowerShell JSON output and the child-process runner. parse_ps_records accepts a
 * lone object, a list of objects, or a list of positional arrays whose length equals the record's
 * field count. One bad value anywhere rejects the whole input, giving no records.
 * run_query_command runs a program and returns its exit code and trimmed, UTF-8-repaired standard
 * output; it returns nothing when the program cannot start or the deadline passes.
 * run_powershell_query returns text only on success, while run_powershell_capture also reports a
 * failing exit code.
 */
#include "foundation/powershell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/storage_query.hpp"

namespace kavro::foundation {
namespace {

using namespace std::chrono_literals;

// Empty text, "[]" and "null" give zero records without complaint. A fraction, an exponent, a
// negative number, a quoted number, a value above 2^64 - 1, a duplicate key or trailing text each
// reject the input. The mixed list with "Size":"1" yields 0, not 1. PsVolume arrays need exactly
// five entries, so four or six give 0. Trailing whitespace, including "\r\n", is allowed.
TEST(PsRecords, VolumeShapes) {
  struct Case {
    const char* text;
    std::size_t count;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", 0},
           {"[]", 0},
           {"null", 0},
           {R"({"DriveLetter":"C","Size":5})", 1},
           {R"([{"DriveLetter":"C"},{"DriveLetter":"E"}])", 2},
           // A leading "[" always means a list of records, so a lone positional record is not one.
           {R"(["C","lbl","NTFS",7,"Fixed"])", 0},
           {R"([["C","lbl","NTFS",7,"Fixed"]])", 1},
           {R"([["C",null,"NTFS",7,"Fixed"],{"DriveLetter":"D"}])", 2},
           {R"([["C","lbl","NTFS",7]])", 0},
           {R"([["C","lbl","NTFS",7,"Fixed","x"]])", 0},
           {R"({"DriveLetter":"C","Size":1.5})", 0},
           {R"({"DriveLetter":"C","Size":1e3})", 0},
           {R"({"DriveLetter":"C","Size":-1})", 0},
           {R"({"DriveLetter":"C","Size":"123"})", 0},
           {R"({"DriveLetter":"C","Size":18446744073709551616})", 0},
           {R"({"DriveLetter":"C","DriveLetter":"D"})", 0},
           {R"([{"DriveLetter":"C"},{"DriveLetter":"E","Size":"1"}])", 0},
           {R"({"DriveLetter":5})", 0},
           {R"({"DriveLetter":"C"} x)", 0},
           {R"({"DriveLetter":"C"})"
            "\r\n \t",
            1},
           {R"("C")", 0},
           {"7", 0},
           {"true", 0},
           {"[null]", 0},
       })
    EXPECT_EQ(parse_ps_records<PsVolume>(c.text).size(), c.count) << c.text;
}

TEST(PsRecords, FieldsKeysAndValues) {
  auto v = parse_ps_records<PsVolume>(
      R"({"DriveLetter":"C","Extra":[1,2,{"a":null}],"filesystem":"x","FileSystem":"NT\u0046S","Size":18446744073709551615,"DriveType":null})");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].DriveLetter, "C");
  EXPECT_EQ(v[0].FileSystem, "NTFS");  // the lower-case key names no field
  EXPECT_EQ(v[0].Size, 18446744073709551615ull);
  EXPECT_FALSE(v[0].DriveType);
  EXPECT_FALSE(v[0].FileSystemLabel);

  // A positional PsDisk array has four entries. Its escaped backslashes are decoded, and each of
  // the bytes 0xFF and 0xFE, which are not valid UTF-8, becomes one U+FFFD. A three-entry array is
  // rejected.
  auto d = parse_ps_records<PsDisk>(R"([["\\\\.\\PHYSICALDRIVE0","Model )"
                                    "\xFF\xFE"
                                    R"(X",100,null]])");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].DeviceID, "\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(d[0].FriendlyName, "Model \xEF\xBF\xBD\xEF\xBF\xBDX");
  EXPECT_FALSE(d[0].BusType);
  EXPECT_TRUE(parse_ps_records<PsDisk>(R"([["a","b",1]])").empty());

  // Boolean fields take only JSON true or false; the number 1 or the string "true" rejects the
  // record.
  auto p = parse_ps_records<PartInfo>(
      R"([{"DriveLetter":"C","IsBoot":true,"IsSystem":false,"DiskNumber":0,"Type":"Basic"}])");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].IsBoot, true);
  EXPECT_EQ(p[0].IsSystem, false);
  EXPECT_EQ(p[0].DiskNumber, 0u);
  EXPECT_TRUE(parse_ps_records<PartInfo>(R"({"IsBoot":1})").empty());
  EXPECT_TRUE(parse_ps_records<PartInfo>(R"({"IsBoot":"true"})").empty());
}

// Wraps a shell script so the runner can be tested on any POSIX host.
platform::ChildCommand shell(const std::string& script) {
  platform::ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

TEST(PsRunner, ExitCodeAndOutputRules) {
  // Leading "\r\n" and spaces and trailing newlines are trimmed, the byte \377 becomes U+FFFD, and
  // standard error is not part of the text. A nonzero exit still returns a result carrying that
  // code.
  auto ok = run_query_command(shell("printf '\\r\\n  [1] \\377\\n\\n'; echo noise >&2"), 8);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->text, "[1] \xEF\xBF\xBD");

  auto failed = run_query_command(shell("echo '[{\"DriveLetter\":\"C\"}]'; exit 1"), 8);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);

  // Much standard error while standard output is still being written must not stall.
  auto noisy = run_query_command(
      shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"),
      8);
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->text.size(), 300000u);

  platform::ChildCommand missing;
  missing.program = "no-such-program-here";
  auto start = std::chrono::steady_clock::now();
  // A program that cannot be started gives no result, and it does so quickly rather than at the
  // deadline.
  EXPECT_FALSE(run_query_command(missing, 8));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PsRunner, DeadlineLeavesTheChildRunning) {
  auto start = std::chrono::steady_clock::now();
  // A deadline of 1 gives no result after about a second, without waiting for the sleeping child
  // to finish.
  EXPECT_FALSE(run_query_command(shell("sleep 5; echo late"), 1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);  // well before the child ends
}

TEST(PsRunner, StorageFactsProgramAnswersOurScriptsOnly) {
  // The program is built beside the test programs.
  auto volumes = run_powershell_query(platform::volume_script(), 8);
  ASSERT_TRUE(volumes);
  auto records = parse_ps_records<PsVolume>(*volumes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].DriveLetter, "C");
  EXPECT_FALSE(run_powershell_query("Get-Volume | ConvertTo-Json", 8));
  auto capture = run_powershell_capture("Get-Volume", 8);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->exit_code, 1);
}

}  // namespace
}  // namespace kavro::foundation
