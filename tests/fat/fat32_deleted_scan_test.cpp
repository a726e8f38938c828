// The deleted scan over small volumes built in memory.

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fat/fat32_deleted.hpp"
#include "fat/fat_image_builder.hpp"
#include "foundation/volume_path.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using namespace testing;

// Holds a scan's result together with every progress message, as fraction and text, in the order
// sent.
struct Run {
  IoResult<std::vector<FatFoundItem>> items;
  std::vector<std::pair<double, std::string>> messages;

  // Keyed by path in sorted order. If items share a path, emplace keeps the first.
  std::map<std::string, FatFoundItem> by_path() const {
    std::map<std::string, FatFoundItem> m;
    for (const auto& i : *items) m.emplace(i.path.str(), i);
    return m;
  }
  bool said(std::string_view text) const {
    return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.second == text; });
  }
};

// Scans the image with drive letter X. The sink's range of 0..1 leaves the reported fractions
// unchanged, so tests can compare them directly.
Run scan(const FatImage& img, bool orphans = false, std::optional<std::string> scope = {},
         ScanBudget budget = std::chrono::seconds(60), char letter = 'X') {
  Run run{std::vector<FatFoundItem>{}, {}};
  MemorySource src(img.bytes);
  FatProgress sink{[&](double p, std::string_view m) { run.messages.emplace_back(p, m); }, 0, 1};
  run.items = scan_fat_source(src, letter, scope, orphans, budget, sink);
  return run;
}

// These are standard FAT attribute bits: 0x10 marks a directory and 0x20 archive. The values 0x22
// and 0x21 used below add hidden and read-only.
constexpr std::uint8_t kDir = 0x10;
constexpr std::uint8_t kArchive = 0x20;

// FAT32, 512-byte clusters, root at cluster 2.
FatImage small_fat32() { return FatImage::make(true, 2000); }

TEST(FatScan, DirectoryEntriesAndNames) {
  auto img = small_fat32();
  std::vector<Entry> root;
  auto add = [&](std::vector<Entry> es) { root.insert(root.end(), es.begin(), es.end()); };
  add(named(u"Holiday photo.jpg", short_entry("HOLIDA~1JPG", kArchive, 100, 3000), true));
  add({deleted(short_entry("FILE    TXT", kArchive, 110, 10))});         // #ILE.TXT
  add({deleted(short_entry("HIDDEN  TXT", 0x22, 111, 10))});             // hidden: skipped
  add({deleted(short_entry("RDONLY  TXT", 0x21, 112, 10))});             // read-only: skipped
  add({short_entry("LIVE    TXT", kArchive, 113, 10)});                  // live: not reported
  add({deleted(short_entry("TWICE   TXT", kArchive, 114, 10))});
  add({deleted(short_entry("TWICE   TXT", kArchive, 114, 10))});         // same key: one item
  // Long-name entries that decode to nothing: the short name is used.
  auto blank = lfn_entries(u"   ", true);
  add(blank);
  add({deleted(short_entry("BLANKLFNTXT", kArchive, 115, 10))});
  add({deleted(short_entry("OLDDIR     ", kDir, 200, 0))});              // a deleted folder
  add({short_entry("LIVEDIR    ", kDir, 300, 0)});                       // a live folder
  add({Entry{}});                                                        // end-of-directory mark
  add({deleted(short_entry("AFTEREND   ", kArchive, 116, 10))});         // still reported
  img.put_entries(img.cluster_offset(2), root);
  // Deleted folder OLDDIR's cluster 200 has no FAT chain, so the scan must read it from its first
  // cluster alone. Its "." and ".." entries yield no items.
  img.put_entries(img.cluster_offset(200),
                  {short_entry(".          ", kDir, 200, 0), short_entry("..         ", kDir, 0, 0),
                   deleted(short_entry("INNER   BIN", kArchive, 201, 5))});
  img.put_entries(img.cluster_offset(300), {deleted(short_entry("GONE    DAT", kArchive, 301, 7))});
  // LIVEDIR is chained, so its deleted file is reported under the folder's real name.
  img.chain({300});

  auto run = scan(img);
  ASSERT_TRUE(run.items) << run.items.error().text();
  auto m = run.by_path();
  std::vector<std::string> paths;
  for (const auto& [p, _] : m) paths.push_back(p);
  // The list is in sorted map order. The hidden and read-only entries, the live file and the live
  // folder itself are absent. Names without an extension get no dot.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "X:\\#FTEREND", "X:\\#ILE.TXT", "X:\\#LANKLFN.TXT", "X:\\#LDDIR",
                       "X:\\#LDDIR\\#NNER.BIN", "X:\\#WICE.TXT", "X:\\Holiday photo.jpg",
                       "X:\\LIVEDIR\\#ONE.DAT"}));
  // Equal sizes mean no two items share a path, so TWICE.TXT was reported once.
  EXPECT_EQ(run.items->size(), m.size());
  const auto& photo = m.at("X:\\Holiday photo.jpg");
  EXPECT_EQ(photo.size, 3000u);
  EXPECT_EQ(photo.first_cluster, 100u);
  EXPECT_FALSE(photo.is_directory);
  EXPECT_FALSE(photo.synthetic_name);
  EXPECT_TRUE(m.at("X:\\#LDDIR").is_directory);
}

TEST(FatScan, HighClusterWordAndLastClusters) {
  // With 70000 clusters the data clusters run 2..70001, so `last` is the final one.
  auto img = FatImage::make(true, 70000);
  // A deleted folder in the very last data cluster, holding a file whose first cluster needs
  // the high word.
  const std::uint32_t last = 70001;
  img.put_entries(img.cluster_offset(2), {deleted(short_entry("LASTDIR    ", kDir, last, 0))});
  // 65537 is above 65535, so it comes out right only if the entry's high cluster word is combined
  // with the low one.
  img.put_entries(img.cluster_offset(last), {deleted(short_entry("DEEP    BIN", kArchive, 65537, 99))});
  auto run = scan(img);
  ASSERT_TRUE(run.items) << run.items.error().text();
  auto m = run.by_path();
  ASSERT_TRUE(m.count("X:\\#ASTDIR\\#EEP.BIN"));
  EXPECT_EQ(m.at("X:\\#ASTDIR\\#EEP.BIN").first_cluster, 65537u);
}

TEST(FatScan, NamesFromTheDiskStayOneComponent) {
  auto img = small_fat32();
  std::vector<Entry> root;
  // These names hold path separators, a drive colon, control bytes, or are "." or "..".
  const std::u16string hostile[] = {u"..\\..\\evil.txt", u"../../etc/passwd", u"C:\\Windows\\x.dll",
                                    u"a\x01\x1f" u"b.txt", u"..", u"."};
  std::uint32_t cluster = 100;
  for (const auto& name : hostile) {
    auto es = named(name, short_entry("HOSTILE TXT", kArchive, cluster, cluster), true);
    root.insert(root.end(), es.begin(), es.end());
    ++cluster;
  }
  // The short name holds '/', ':' and 0x7F, which must also be replaced.
  root.push_back(deleted(short_entry("SL/SH:\x7F" "ATXT", kArchive, 120, 1)));
  img.put_entries(img.cluster_offset(2), root);
  auto run = scan(img);
  ASSERT_TRUE(run.items);
  std::vector<std::string> paths;
  for (const auto& i : *run.items) {
    paths.push_back(i.path.str());
    EXPECT_TRUE(foundation::is_path_within(i.path.str(), "X:\\")) << i.path.str();
    EXPECT_EQ(i.path.parent()->str(), "X:\\") << i.path.str();
  }
  // Separators, ':' and control bytes become '_', so each name stays one component directly under
  // X:\\. The names ".." and "." yield no item, and the short name loses its first byte to '#'.
  EXPECT_EQ(paths, (std::vector<std::string>{"X:\\.._.._evil.txt", "X:\\.._.._etc_passwd",
                                             "X:\\C__Windows_x.dll", "X:\\a__b.txt",
                                             "X:\\#L_SH__A.TXT"}));
}

TEST(FatScan, Fat16RootAndFolders) {
  // A FAT16 image: its root directory sits in a fixed area, not in a cluster.
  auto img = FatImage::make(false, 500, 2);
  img.put_entries(img.root_dir_offset(),
                  {deleted(short_entry("ROOTDEL TXT", kArchive, 10, 100)),
                   deleted(short_entry("GONEDIR    ", kDir, 20, 0))});
  img.put_entries(img.cluster_offset(20), {deleted(short_entry("CHILD   TXT", kArchive, 21, 5))});
  auto run = scan(img);
  ASSERT_TRUE(run.items);
  auto m = run.by_path();
  EXPECT_TRUE(m.count("X:\\#OOTDEL.TXT"));
  EXPECT_TRUE(m.count("X:\\#ONEDIR\\#HILD.TXT"));
  EXPECT_TRUE(run.said("Scanning FAT16 root directory..."));

  // No fixed root directory: nothing to walk, and the orphan pass starts at once.
  auto bare = FatImage::make(false, 500, 2, 0);
  auto r2 = scan(bare, true);
  ASSERT_TRUE(r2.items);
  EXPECT_TRUE(r2.items->empty());
  EXPECT_FALSE(r2.said("Scanning FAT16 root directory..."));
  // The first message opens the scan, so with no root to walk the second is already the orphan
  // pass.
  ASSERT_GE(r2.messages.size(), 3u);
  EXPECT_EQ(r2.messages[1].second, "FAT orphan cluster chain scanning...");
}

TEST(FatScan, Fat32RootClusterOutOfRange) {
  for (std::uint32_t root : {0u, 1u, 2002u}) {
    auto img = small_fat32();
    // Byte 44 of the boot sector holds the FAT32 root cluster. 0 and 1 are below the first data
    // cluster, 2, and 2002 is past the last, 2001.
    platform::put_le32(img.bytes.data() + 44, root);
    auto run = scan(img);
    ASSERT_FALSE(run.items);
    EXPECT_EQ(run.items.error().message, fmt::format("invalid FAT32 root cluster {}", root));
  }
  auto img = small_fat32();
  platform::put_le32(img.bytes.data() + 44, 2001);  // the last data cluster is a valid root
  img.chain({2001});
  EXPECT_TRUE(scan(img).items);
}

TEST(FatScan, FatChains) {
  auto img = small_fat32();
  img.chain({10, 11, 15, 12});
  img.set_fat(20, 21);
  img.set_fat(21, 22);
  img.set_fat(22, 20);  // a loop
  img.set_fat(30, 0x0FFFFFF7);  // a bad-cluster mark ends the chain
  img.set_fat(40, 41);  // 41 is free: the chain ends there
  MemorySource src(img.bytes);
  auto v = *parse_fat_bpb(src);
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(*follow_fat_chain(v, src, 10), (V{10, 11, 15, 12}));
  // The loop is cut at its first repeat, so 20 is not listed twice.
  EXPECT_EQ(*follow_fat_chain(v, src, 20), (V{20, 21, 22}));
  EXPECT_EQ(*follow_fat_chain(v, src, 30), (V{30}));
  // The free cluster 41 is still listed, as the chain's last.
  EXPECT_EQ(*follow_fat_chain(v, src, 40), (V{40, 41}));
  // Clusters outside 2..2001 give an empty chain rather than an error.
  EXPECT_EQ(*follow_fat_chain(v, src, 1), V{});
  EXPECT_EQ(*follow_fat_chain(v, src, 2002), V{});
  EXPECT_EQ(*follow_fat_chain(v, src, 2001), V{2001});
}

TEST(FatScan, OrphanChains) {
  auto img = small_fat32();
  img.put_entries(img.cluster_offset(2),
                  {short_entry("LIVE    BIN", kArchive, 50, 2048), deleted(short_entry("DEL     BIN", kArchive, 60, 1024))});
  img.chain({50, 51, 52, 53});           // a live file: its tail is no orphan
  img.chain({1234, 1235, 1236});         // a free-standing chain
  img.set_fat(1500, 1501);               // runs into the live file
  img.set_fat(1501, 52);
  img.set_fat(1600, 1601);               // runs into the root directory
  img.set_fat(1601, 2);
  // Only 1234..1236 counts as an orphan chain. The chains from 1500 and 1600 end in clusters of
  // the live file and of the root directory, so they are rejected.
  auto run = scan(img, true);
  ASSERT_TRUE(run.items) << run.items.error().text();
  std::vector<FatFoundItem> chains;
  for (const auto& i : *run.items)
    if (i.synthetic_name) chains.push_back(i);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].path.str(), "X:\\RECOVER_00001234.dat");
  EXPECT_EQ(chains[0].first_cluster, 1234u);
  // The size is three clusters of 512 bytes.
  EXPECT_EQ(chains[0].size, 3u * 512);
  EXPECT_FALSE(chains[0].is_directory);
  EXPECT_TRUE(run.said("FAT orphan cluster chain scanning..."));
  // Two items: the deleted DEL.BIN and the chain.
  EXPECT_EQ(run.messages.back().second, "FAT scan completed, found 2 items");

  // Without the orphan flag no chain is reported.
  auto off = scan(img, false);
  ASSERT_TRUE(off.items);
  EXPECT_EQ(off.items->size(), 1u);
  EXPECT_FALSE(off.said("FAT orphan cluster chain scanning..."));
  EXPECT_EQ(off.messages.back().second, "FAT scan completed, found 1 items");
}

TEST(FatScan, FolderScope) {
  auto img = small_fat32();
  img.put_entries(img.cluster_offset(2),
                  {short_entry("PHOTOS     ", kDir, 10, 0), deleted(short_entry("B       JPG", kArchive, 30, 9))});
  img.chain({10});
  img.put_entries(img.cluster_offset(10), {deleted(short_entry("A       JPG", kArchive, 20, 9))});
  img.chain({1234, 1235});
  // Scope matching ignores ASCII case and a trailing backslash. The root-level B.JPG and the
  // orphan chain fall outside the scope.
  for (std::string scope : {"X:\\photos", "X:\\PHOTOS\\", "x:\\Photos"}) {
    auto run = scan(img, true, scope);
    ASSERT_TRUE(run.items);
    ASSERT_EQ(run.items->size(), 1u) << scope;
    EXPECT_EQ((*run.items)[0].path.str(), "X:\\PHOTOS\\#.JPG");
  }
  auto whole = scan(img, true);
  ASSERT_TRUE(whole.items);
  EXPECT_EQ(whole.items->size(), 3u);  // #.JPG twice over and the chain
}

TEST(FatScan, ScopeTest) {
  struct Case {
    const char* path;
    const char* scope;
    bool in;
  };
  // A scope matches whole components only, so "photosx" and "ph" fail, and drive letters must
  // agree. Case folding is ASCII-only, so MÚSICA does not match música.
  const Case cases[] = {
      {"E:\\photos", "E:\\photos", true},       {"E:\\PHOTOS\\a.jpg", "E:\\photos", true},
      {"E:\\photos\\", "E:\\photos\\\\", true}, {"E:\\photosx\\a.jpg", "E:\\photos", false},
      {"E:\\ph", "E:\\photos", false},          {"E:\\a.jpg", "E:\\", true},
      {"F:\\photos\\a", "E:\\photos", false},   {"E:\\MÚSICA\\a", "E:\\música", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_fat_path_in_scope(c.path, c.scope), c.in) << c.path << " in " << c.scope;
}

TEST(FatScan, ShortNames) {
  struct Case {
    std::string stored;
    const char* name;
  };
  // Each part ends at its first space or NUL byte, so "A B     C D" gives "A.C", and an empty
  // extension drops the dot. Bytes 0xE9 and 0xC9 come out as UTF-8 é and É.
  const Case cases[] = {
      {"FILE    TXT", "FILE.TXT"}, {"README     ", "README"},   {"A B     C D", "A.C"},
      {"\xE9T\xC9     TXT", "\xC3\xA9T\xC3\x89.TXT"},            {std::string("AB\0CD   TXT", 11), "AB.TXT"},
      {"NAME    \0XT", "NAME"},
  };
  for (const auto& c : cases) {
    auto e = short_entry(c.stored, kArchive, 0, 0);
    EXPECT_EQ(decode_short_name(e), c.name) << c.stored;
  }
}

TEST(FatScan, BudgetAndProgress) {
  auto img = small_fat32();
  img.put_entries(img.cluster_offset(2), {deleted(short_entry("X       TXT", kArchive, 9, 1))});
  img.chain({1234, 1235});
  // No time at all: the walk stops before the root and no orphan pass runs.
  auto none = scan(img, true, {}, ScanBudget(0));
  ASSERT_TRUE(none.items);
  EXPECT_TRUE(none.items->empty());
  // Exactly three messages: the start at 0.02, the limit at 0.82 with zero counts, and completion
  // at 0.98.
  ASSERT_EQ(none.messages.size(), 3u);
  EXPECT_EQ(none.messages[0], (std::pair<double, std::string>{0.02, "FAT directory entry scanning..."}));
  EXPECT_EQ(none.messages[1],
            (std::pair<double, std::string>{0.82, "FAT directory scan reached limit (0 directories, found 0 items)"}));
  EXPECT_EQ(none.messages[2], (std::pair<double, std::string>{0.98, "FAT scan completed, found 0 items"}));

  // A range maps the fractions, and computed steps move by at least half a percent.
  auto big = FatImage::make(true, 3000);
  MemorySource src(big.bytes);
  std::vector<double> values;
  // With range 0.5..0.6, a fraction f is sent as 0.5 + 0.1 * f, so 0.02 gives 0.502 and 0.98 gives
  // 0.598.
  FatProgress sink{[&](double p, std::string_view) { values.push_back(p); }, 0.5, 0.6};
  ASSERT_TRUE(scan_fat_source(src, 'X', {}, true, std::chrono::seconds(60), sink));
  ASSERT_GE(values.size(), 4u);
  EXPECT_DOUBLE_EQ(values.front(), 0.502);
  EXPECT_DOUBLE_EQ(values.back(), 0.598);
  // Half a percent is 0.005 of the scan before mapping and 0.0005 after the 0.1-wide range. The
  // first and last values are fixed points and are not checked.
  for (std::size_t i = 1; i + 1 < values.size(); ++i) EXPECT_GE(values[i] - values[i - 1], 0.0005 - 1e-12);
}

// A volume whose reads of one sector fail as Windows fails a read past a volume's end.
class FailingSector : public MemorySource {
 public:
  FailingSector(std::vector<std::uint8_t> data, std::uint64_t bad) : MemorySource(std::move(data)), bad_(bad) {}
  // A read fails when its range [offset, offset + size) covers the bad byte, giving OS code 87 and
  // the text for it.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (offset <= bad_ && bad_ < offset + buf.size())
      return tl::unexpected(platform::IoError::from_os_code(87, "The parameter is incorrect."));
    return MemorySource::read_at(offset, buf);
  }

 private:
  std::uint64_t bad_;
};

TEST(FatScan, ParameterErrorsSkipInsteadOfFailing) {
  auto img = small_fat32();
  // FAT entries 1536..1663 lie in the sector that cannot be read.
  const std::uint64_t bad = img.fat_start() + 1536 * 4;
  // UNREAD's first cluster, 1540, has its FAT entry in the unreadable sector, so following its
  // chain meets the parameter error.
  img.put_entries(img.cluster_offset(2), {short_entry("UNREAD     ", kDir, 1540, 0),
                                          short_entry("FINE       ", kDir, 10, 0)});
  img.chain({10});
  img.put_entries(img.cluster_offset(10), {deleted(short_entry("KEPT    TXT", kArchive, 11, 3))});
  img.set_fat(1234, 1600);  // an orphan chain running into the unreadable sector
  img.set_fat(1000, 1001);  // an orphan chain before it
  img.set_fat(1001, img.eoc());
  FailingSector src(img.bytes, bad);
  std::vector<std::string> messages;
  FatProgress sink{[&](double, std::string_view m) { messages.emplace_back(m); }, 0, 1};
  auto items = scan_fat_source(src, 'X', {}, true, std::chrono::seconds(60), sink);
  ASSERT_TRUE(items) << items.error().text();
  std::vector<std::string> paths;
  for (const auto& i : *items) paths.push_back(i.path.str());
  // UNREAD is skipped and FINE's deleted file is kept. Only the chain at 1000 is reported, because
  // the one from 1234 cannot be followed into 1600.
  EXPECT_EQ(paths, (std::vector<std::string>{"X:\\FINE\\#EPT.TXT", "X:\\RECOVER_00001000.dat"}));
  auto said = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
  // The skip's own text moves the bar too little to be sent here.
  EXPECT_FALSE(said("Skipping invalid cluster 1540 (parameter error)"));
  EXPECT_TRUE(said("Orphan cluster chain scan partially skipped (volume boundary limit)"));
  // The skipped parts add no items to the final count.
  EXPECT_EQ(messages.back(), "FAT scan completed, found 2 items");

  // Any other read error of a directory's chain ends the scan.
  class BrokenSector : public MemorySource {
   public:
    using MemorySource::MemorySource;
    IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      // 32 * 512 + 6144 / 512 * 512 = 22528, the start of the sector holding FAT entry 1536 when
      // the FAT begins at byte 16384. Only a read starting exactly there fails, with EIO.
      if (offset == 32 * 512 + 1536 * 4 / 512 * 512) return tl::unexpected(platform::IoError::from_errno(EIO));
      return MemorySource::read_at(offset, buf);
    }
  } broken(img.bytes);
  auto failed = scan_fat_source(broken, 'X', {}, true, std::chrono::seconds(60), {});
  ASSERT_FALSE(failed);
  // The EIO error ends the scan and surfaces with os_code 1117 instead of being skipped.
  EXPECT_EQ(failed.error().os_code, 1117);
}

}  // namespace
}  // namespace kavro::fat
