#include "tools/fls.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tools_test_support.hpp"

namespace kavro::tools {
namespace {

using test::captured_fls;
using test::manifest;

struct LineCase {
  std::string listing;
  std::string base;
  // Expected entries as "path|name|inode|d" ("-" for a file), in order.
  std::vector<std::string> expected;
};

std::string describe(const FlsEntry& e) {
  return e.path + "|" + e.name + "|" + e.inode + "|" + (e.is_dir ? "d" : "-");
}

std::vector<std::string> describe_all(const std::vector<FlsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

TEST(FlsParser, ListingLineForms) {
  const std::vector<LineCase> cases = {
      {"r/r 64-128-2:\treport.docx", "", {"/report.docx|report.docx|64-128-2|-"}},
      {"d/d 70-144-1:\tDocs\nr/r 71-128-1:\ta.txt",
       "",
       {"/Docs|Docs|70-144-1|d", "/a.txt|a.txt|71-128-1|-"}},
      // With -p, fls prints a nested folder's entries with their whole path; a bare name after a
      // nested folder line belongs to the listed folder, as with every top-level entry.
      {"d/d 80:\tDocs/Sub\nr/r 81:\tb.txt", "", {"/Docs/Sub|Sub|80|d", "/b.txt|b.txt|81|-"}},
      {"r/r * 1234(realloc):\told.txt", "", {"/old.txt|old.txt|1234(realloc)|-"}},
      {"r/r *:\tx", "", {}},
      {"v/v 99:\t$OrphanFiles", "", {}},
      {"V/V 93:\t$OrphanFiles", "", {}},
      {"/Docs/a.txt: r/r 5", "", {"/Docs/a.txt|a.txt|5|-"}},
      {"/Docs/Sub: d/d * 6", "", {"/Docs/Sub|Sub|6|d"}},
      {"r/r 7:\tC:\\Users\\x.txt", "", {"/C:/Users/x.txt|x.txt|7|-"}},
      {"r/r 9:\ta.txt", "Docs", {"/Docs/a.txt|a.txt|9|-"}},
      {"r/r 9:\tSub/a.txt", "Docs", {"/Docs/a.txt|a.txt|9|-"}},
      {"d/d 3:\tDocs", "/Docs/", {"/Docs/Docs|Docs|3|d"}},
      {"r/r 7:\tc/d/Users/x.txt", "Users", {"/Users/x.txt|x.txt|7|-"}},
      // The name type "-" (deleted NTFS entries, exFAT orphans): the metadata type decides.
      {"-/r * 64-128-2:\tname", "", {"/name|name|64-128-2|-"}},
      {"-/d * 72-144-2:\tOld stuff\n-/r * 92-128-2:\tOld stuff/Sub/deep.txt",
       "",
       {"/Old stuff|Old stuff|72-144-2|d", "/Old stuff/Sub/deep.txt|deep.txt|92-128-2|-"}},
      {"-/- * 12:\tunknown\n-/v * 13:\tvirtual", "", {}},
      {"/Old stuff: -/d * 72", "", {"/Old stuff|Old stuff|72|d"}},
      // fls's own placeholders for system records go; orphans with real names stay.
      {"-/r * 16:\t$OrphanFiles/OrphanFile-16\n-/d * 515:\t$OrphanFiles/Alpha",
       "",
       {"/$OrphanFiles/Alpha|Alpha|515|d"}},
      {"r/r 10:\t\nnot a listing line\n\n# comment: x", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_all(parse_fls_output(c.listing, c.base)), c.expected)
        << "listing: " << c.listing << " base: " << c.base;
  }
}

TEST(FlsParser, CrLfListingParsesLikeLf) {
  std::string lf = captured_fls("ntfs.txt");
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(parse_fls_output(crlf, ""), parse_fls_output(lf, ""));
  EXPECT_EQ(parse_fls_output(crlf, "Docs"), parse_fls_output(lf, "Docs"));
}

TEST(FlsParser, InodeOfHead) {
  EXPECT_EQ(parse_fls_inode("r/r 64-128-2"), "64-128-2");
  EXPECT_EQ(parse_fls_inode("r/r * 1234(realloc)"), "1234(realloc)");
  EXPECT_EQ(parse_fls_inode("-/r * 99"), "99");
  EXPECT_EQ(parse_fls_inode("r/r 5:"), "5");
  EXPECT_EQ(parse_fls_inode("r/r *"), "");
  EXPECT_EQ(parse_fls_inode("r/r"), "");
}

TEST(FlsParser, BodyFileLines) {
  const std::string line = "0|/a.txt|64-128-2|r/rrwxrwxrwx|0|0|10|1|999|3|4";
  auto pair = parse_bodyfile_line(line);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, "64-128-2");
  EXPECT_EQ(pair->second, 999u);
  EXPECT_EQ(parse_bodyfile_line("0|/a.txt|64:|r/r|0|0|10|1|+7|3|4")->second, 7u);
  for (std::string bad :
       {"0|/a.txt|64-128-2|r/rrwxrwxrwx|0|0|10|1|-5|3|4",
        "0|/a.txt|64-128-2|r/rrwxrwxrwx|0|0|10|1|1e9|3|4",
        "0|/a.txt|64-128-2|r/rrwxrwxrwx|0|0|10|1|99999999999999999999|3|4",
        "0|/a.txt|*|r/r|0|0|10|1|5", "0|/a.txt|64|r/r|0|0|10|1", "# 0|a|1|r|0|0|0|0|5", ""}) {
    EXPECT_FALSE(parse_bodyfile_line(bad)) << bad;
  }
  auto times = parse_fls_bodyfile("0|a|5|r|0|0|0|0|1\n0|a|5|r|0|0|0|0|2\r\n");
  EXPECT_EQ(times.at("5"), 2u);
  std::vector<FlsEntry> entries = {{7, "5", "a", "/a", false}, {7, "6", "b", "/b", false}};
  match_bodyfile_entries(entries, times);
  EXPECT_EQ(entries[0].mtime, 2u);
  EXPECT_FALSE(entries[1].mtime);
}

TEST(FlsParser, PathHelpers) {
  EXPECT_EQ(normalize_tsk_path("\\Docs\\a"), "Docs/a");
  EXPECT_EQ(normalize_tsk_path("/./x"), "x");
  EXPECT_EQ(normalize_tsk_path("././x"), "./x");
  for (std::string empty : {"", "/", "./"}) EXPECT_EQ(normalize_tsk_path(empty), "") << empty;
  EXPECT_EQ(count_path_depth("/a//b/"), 2u);
  EXPECT_TRUE(is_direct_child_path("/a/b", "a"));
  EXPECT_TRUE(is_direct_child_path("b", ""));
  EXPECT_FALSE(is_direct_child_path("a/b/c", "a"));
  EXPECT_FALSE(is_direct_child_path("a", "a"));
  EXPECT_FALSE(is_direct_child_path("ab/c", "a"));

  FlsEntry dir{std::nullopt, "5", " Sub ", "/x", true};
  EXPECT_EQ(child_path_of_dir_entry(dir, "/Docs"), "Docs/Sub");
  EXPECT_EQ(child_path_of_dir_entry(dir, ""), "Sub");
  dir.name = "a/b";
  EXPECT_FALSE(child_path_of_dir_entry(dir, "Docs"));
  dir.name = "Sub";
  dir.is_dir = false;
  EXPECT_FALSE(child_path_of_dir_entry(dir, "Docs"));

  std::vector<FlsEntry> entries = {{std::nullopt, "1", "", "/x/a.txt", false},
                                   {std::nullopt, "2", "b.txt", "/y/b.txt", false}};
  EXPECT_EQ(find_fls_entry(entries, "A.TXT"), &entries[0]);
  EXPECT_EQ(find_fls_entry(entries, " B.txt "), &entries[1]);
  EXPECT_EQ(find_fls_entry(entries, ""), nullptr);
  EXPECT_EQ(find_fls_entry({}, "a.txt"), nullptr);
}

// What a manifest entry looks like in fls's listing: deleted 8.3 entries lose their first
// character to the deletion mark, which fls shows as "_".
std::string listed_path(const nlohmann::json& entry) {
  std::string path = entry["path"];
  if (entry["deleted"] && entry.contains("long_name") && !entry["long_name"]) {
    auto slash = path.rfind('/');
    path[slash == std::string::npos ? 0 : slash + 1] = '_';
  }
  return "/" + path;
}

bool is_system_entry(const FlsEntry& e) {
  return e.name.starts_with("$") || e.path.starts_with("/$") ||
         e.name.find("(Volume Label Entry)") != std::string::npos;
}

// Every file and folder of a fixture is parsed out of the real fls listing of its image, at its
// path, with its kind (and, on NTFS, its MFT record); nothing else is listed but system entries.
TEST(FlsParser, RealListingsOfEveryFixtureMatchTheirManifests) {
  for (std::string image : {"fat16", "fat32", "exfat", "ntfs"}) {
    SCOPED_TRACE(image);
    auto entries = parse_fls_output(captured_fls(image + ".txt"), "");
    std::map<std::string, FlsEntry> by_path;
    for (const auto& e : entries) by_path[e.path] = e;
    std::set<std::string> expected;
    const auto fixture = manifest(image);
    for (const auto& m : fixture["entries"]) {
      std::string path = listed_path(m);
      expected.insert(path);
      auto it = by_path.find(path);
      ASSERT_NE(it, by_path.end()) << path;
      EXPECT_EQ(it->second.is_dir, m["type"] == "dir") << path;
      EXPECT_EQ(it->second.name, path.substr(path.rfind('/') + 1)) << path;
      if (m.contains("record")) {
        EXPECT_TRUE(it->second.inode.starts_with(std::to_string(int(m["record"])) + "-")) << path;
      }
    }
    for (const auto& e : entries) {
      EXPECT_TRUE(expected.count(e.path) || is_system_entry(e)) << e.path;
    }
  }
}

// A reformatted exFAT volume: the old root is gone and fls shows what it finds of the old
// folders under $OrphanFiles, many of them with the unknown name type "-".
TEST(FlsParser, RealListingOfReformattedExfat) {
  auto entries = parse_fls_output(captured_fls("exfat-reformatted.txt"), "");
  std::map<std::string, FlsEntry> by_path;
  for (const auto& e : entries) by_path[e.path] = e;
  std::size_t found = 0;
  const auto fixture = manifest("exfat");
  for (const auto& m : fixture["entries"]) {
    std::string path = m["path"];
    auto slash = path.find('/');
    if (slash == std::string::npos) continue;  // the old root's own entries are overwritten
    std::string orphan = "/$OrphanFiles" + path.substr(slash);
    auto it = by_path.find(orphan);
    ASSERT_NE(it, by_path.end()) << orphan;
    EXPECT_EQ(it->second.is_dir, m["type"] == "dir") << orphan;
    ++found;
  }
  EXPECT_EQ(found, entries.size() - 3);  // the new label, bitmap and up-case table
}

TEST(FlsParser, RealBodyFilesFillModificationTimes) {
  struct Case {
    std::string image, listing, body;
  };
  for (const auto& c :
       {Case{"exfat", "exfat.txt", "exfat-body.txt"}, Case{"ntfs", "ntfs.txt", "ntfs-body.txt"}}) {
    SCOPED_TRACE(c.image);
    auto entries = parse_fls_output(captured_fls(c.listing), "");
    match_bodyfile_entries(entries, parse_fls_bodyfile(captured_fls(c.body)));
    std::map<std::string, FlsEntry> by_path;
    for (const auto& e : entries) by_path[e.path] = e;
    const auto fixture = manifest(c.image);
    for (const auto& m : fixture["entries"]) {
      if (m["type"] != "file") continue;
      const auto& e = by_path.at("/" + std::string(m["path"]));
      ASSERT_TRUE(e.mtime) << e.path;
      EXPECT_EQ(*e.mtime, test::utc_seconds(m["mtime"])) << e.path;
    }
  }
}

// The deleted entries of one exFAT folder (fls -d -p at the folder's inode), under its path.
TEST(FlsParser, RealFolderListingUnderItsBase) {
  auto entries = parse_fls_output(captured_fls("exfat-dir-399.txt"), "Scratch");
  EXPECT_EQ(describe_all(entries), (std::vector<std::string>{"/Scratch/Deeper|Deeper|1155|d",
                                                             "/Scratch/a.tmp|a.tmp|1158|-"}));
}

}  // namespace
}  // namespace kavro::tools
