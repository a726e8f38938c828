// The exFAT engine over the real exFAT fixture (mkfs.exfat + exfat-fuse, 512-byte sectors,
// 4 KiB clusters) and over a 4 KiB-sector copy of it, compared with its manifest.

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "platform/bytes.hpp"
#include "platform/host_paths.hpp"
#include "support/drives_env.hpp"
#include "support/sha256.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;

const std::string kImage = std::string(KAVRO_FIXTURE_DIR) + "/exfat.img";
const std::string kManifest = std::string(KAVRO_FIXTURE_DIR) + "/exfat.manifest.json";

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The same volume as if formatted on 4 KiB sectors: shift 12/0 and every sector field
// divided by eight. The clusters and their contents stay where they are.
std::vector<std::uint8_t> as_4k_sectors(std::vector<std::uint8_t> img) {
  std::uint8_t* b = img.data();
  platform::put_le64(b + 72, platform::le64(b + 72) / 8);
  for (std::size_t off : {80, 84, 88}) platform::put_le32(b + off, platform::le32(b + off) / 8);
  b[108] = 12;
  b[109] = 0;
  return img;
}

struct Found {
  ExfatEntrySet set;
  std::string path;  // "/"-separated, relative to the root
};

// Every entry set of the directory tree, live and deleted, deleted folders read by their
// first cluster (their chain is gone).
void walk(const ExfatVolume& v, MemorySource& src, std::uint32_t cluster, const std::string& prefix,
          bool deleted_dir, std::vector<Found>& out, int depth = 0) {
  ASSERT_LT(depth, 8);
  ByteVec bytes = deleted_dir ? read_directory_block(v, src, cluster)
                              : read_directory_clusters(v, src, cluster).value_or(ByteVec{});
  for (std::size_t p = 0; p + 32 <= bytes.size();) {
    const std::uint8_t type = bytes[p];
    if ((type & 0x7F) != 0x05) {
      p += 32;
      continue;
    }
    auto r = parse_entry_set_at(bytes, p);
    if (!r) {
      p += 32;
      continue;
    }
    const std::string path = prefix.empty() ? r->set.name : prefix + "/" + r->set.name;
    out.push_back({r->set, path});
    if (r->set.is_directory && v.is_valid_cluster(r->set.first_cluster))
      walk(v, src, r->set.first_cluster, path, r->set.deleted, out, depth + 1);
    p += r->consumed;
  }
}

class ExfatFixture : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << "no exFAT fixture at " << kImage;
    bytes = read_file(kImage);
    if (GetParam()) bytes = as_4k_sectors(std::move(bytes));
    std::ifstream in(kManifest);
    manifest = nlohmann::json::parse(in);
    src = MemorySource(bytes);
    auto v = parse_exfat_boot_sector(src);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    volume = *v;
  }
  // The directory walk over the root, as the scan starts it.
  void walk_root() {
    auto b = load_allocation_bitmap(volume, src);
    ASSERT_TRUE(b.has_value());
    bitmap = std::move(*b);
    auto root = read_directory_clusters(volume, src, volume.root_cluster);
    ASSERT_TRUE(root.has_value());
    DirectoryScan scan{"G:\\", std::nullopt, volume, src, &bitmap, queue, dirs, seen, used, found};
    scan_directory_cluster(*root, scan);
  }
  std::vector<std::uint8_t> bytes;
  nlohmann::json manifest;
  ByteVec bitmap;
  DirectoryQueue queue;
  DirectoryMap dirs;
  SeenKeys seen;
  ClusterSet used;
  FoundList found;
  MemorySource src;
  ExfatVolume volume;
};

TEST_P(ExfatFixture, GeometryAndBitmap) {
  // As dump.exfat reports it: 4 KiB clusters, FAT at 1 MiB, heap at 2 MiB, ClusterCount
  // 5632, root cluster 5, bitmap at cluster 2 of 704 bytes, 5556 clusters free.
  EXPECT_EQ(volume.bytes_per_sector, GetParam() ? 4096u : 512u);
  EXPECT_EQ(volume.cluster_size, 4096u);
  EXPECT_EQ(volume.fat_offset, 1u << 20);
  EXPECT_EQ(volume.heap_offset, 2u << 20);
  EXPECT_EQ(volume.cluster_count, 5632u + 2);
  EXPECT_EQ(volume.root_cluster, 5u);
  EXPECT_EQ(volume.volume_size, bytes.size());
  EXPECT_EQ(volume.cluster_size, manifest["cluster_size"].get<std::uint64_t>());

  auto bitmap = load_allocation_bitmap(volume, src);
  ASSERT_TRUE(bitmap.has_value()) << bitmap.error().message;
  ASSERT_EQ(bitmap->size(), 704u);
  std::size_t used = 0;
  for (std::uint32_t c = 2; c < volume.cluster_count; ++c) used += *bitmap_cluster_in_use(*bitmap, c);
  EXPECT_EQ(used, 5632u - 5556u);
  EXPECT_EQ(bitmap_cluster_in_use(*bitmap, 2), true);  // the bitmap itself
  EXPECT_EQ(bitmap_cluster_in_use(*bitmap, volume.root_cluster), true);

  // The last heap cluster ends at the end of the image and is readable.
  EXPECT_TRUE(read_exfat_cluster(volume, src, volume.cluster_count - 1, 4096).has_value());
  EXPECT_FALSE(read_exfat_cluster(volume, src, volume.cluster_count, 4096).has_value());
  // The root's chain, as the FAT holds it.
  auto root = follow_exfat_chain(volume, src, volume.root_cluster, 64);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->front(), 5u);
}

TEST_P(ExfatFixture, EntrySetsMatchTheManifest) {
  std::vector<Found> found;
  walk(volume, src, volume.root_cluster, "", false, found);
  std::map<std::string, const Found*> deleted, live;
  for (const auto& f : found) (f.set.deleted ? deleted : live)[f.path] = &f;

  std::set<std::string> want_deleted, want_live;
  for (const auto& e : manifest["entries"]) {
    const std::string path = e["path"];
    (e["deleted"].get<bool>() ? want_deleted : want_live).insert(path);
    const auto& side = e["deleted"].get<bool>() ? deleted : live;
    auto it = side.find(path);
    ASSERT_NE(it, side.end()) << path;
    const ExfatEntrySet& s = it->second->set;
    EXPECT_EQ(s.is_directory, e["type"] == "dir") << path;
    if (e["type"] == "file") {
      EXPECT_EQ(s.data_length, e["size"].get<std::uint64_t>()) << path;
      // Files written in one go are contiguous; the interleaved ones carry a FAT chain.
      if (s.data_length > 0) {
        EXPECT_TRUE(volume.is_valid_cluster(s.first_cluster)) << path;
        EXPECT_EQ(s.no_fat_chain, !e.contains("written")) << path;
      }
    }
  }
  std::set<std::string> got_deleted;
  for (const auto& [path, f] : deleted) got_deleted.insert(path);
  EXPECT_EQ(got_deleted, want_deleted);
  // Non-ASCII names decode.
  EXPECT_TRUE(deleted.count("Ελληνικά/διαγραμμένο.txt"));
  EXPECT_TRUE(live.count("Fotos/Über café.txt"));

  // collect_entry_sets over the root gives its deleted sets only.
  auto root = read_directory_clusters(volume, src, volume.root_cluster);
  ASSERT_TRUE(root.has_value());
  std::set<std::string> root_deleted;
  for (const auto& s : collect_entry_sets(*root)) root_deleted.insert(s.name);
  std::set<std::string> want_root;
  for (const auto& p : want_deleted)
    if (p.find('/') == std::string::npos) want_root.insert(p);
  EXPECT_EQ(root_deleted, want_root);

  // The driver's parse of a directory pushes the same deleted files under their parent.
  SeenKeys seen;
  FoundList items;
  parse_exfat_directory(*root, "G:\\", std::nullopt, &volume, seen, items, false, false, true);
  std::set<std::string> pushed;
  for (const auto& i : items) pushed.insert(i.path);
  for (const auto& p : want_root) EXPECT_TRUE(pushed.count("G:\\" + p)) << p;
}

TEST_P(ExfatFixture, ExportsDeletedContiguousFiles) {
  std::vector<Found> found;
  walk(volume, src, volume.root_cluster, "", false, found);
  kavro::testing::TempFolder tmp;
  std::size_t exported = 0;
  for (const auto& e : manifest["entries"]) {
    if (!e["deleted"].get<bool>() || e["type"] != "file" || e.contains("written")) continue;
    const std::string path = e["path"];
    auto it = std::find_if(found.begin(), found.end(),
                           [&](const Found& f) { return f.set.deleted && f.path == path; });
    ASSERT_NE(it, found.end()) << path;
    const auto dest = platform::from_host((tmp.path() / "out" / std::to_string(exported)).string());
    auto r = export_exfat_file_from(src, it->set.first_cluster, 0, it->set.data_length,
                                    it->set.no_fat_chain, it->set.name, dest);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    EXPECT_FALSE(r->relocated) << path;
    std::ifstream in(tmp.path() / "out" / std::to_string(exported), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kavro::testing::sha256_hex(data), e["sha256"].get<std::string>()) << path;
    ++exported;
  }
  EXPECT_GE(exported, 6u);
}


TEST_P(ExfatFixture, DirectoryWalkOfTheRoot) {
  ASSERT_NO_FATAL_FAILURE(walk_root());

  std::set<std::string> queued, want_live_dirs, want_deleted, got_deleted;
  for (const auto& [cluster, path] : queue) queued.insert(path);
  for (const auto& e : manifest["entries"]) {
    const std::string path = e["path"];
    if (path.find('/') != std::string::npos) continue;
    if (e["deleted"].get<bool>()) want_deleted.insert("G:\\" + path);
    else if (e["type"] == "dir") want_live_dirs.insert("G:\\" + path);
  }
  EXPECT_EQ(queued, want_live_dirs);
  for (const auto& i : found)
    if (i.kind == kKindDel && i.has_real_name) got_deleted.insert(i.path);
  for (const auto& p : want_deleted) EXPECT_TRUE(got_deleted.count(p)) << p;
  // No live file is reported broken: every live file's first cluster is in use. (Stream
  // traces at odd offsets are nameless "broken" finds that the final selection drops.)
  for (const auto& i : found)
    if (i.kind == kKindBroken) {
      EXPECT_TRUE(i.synthetic_name) << i.path;
    }
  // The deleted folder is a directory in the map, with its own path.
  bool scratch = std::any_of(dirs.begin(), dirs.end(), [](const auto& d) { return d.second == "G:\\Scratch"; });
  EXPECT_TRUE(scratch);
}

TEST_P(ExfatFixture, DeletedSubdirectoriesAndScope) {
  ASSERT_NO_FATAL_FAILURE(walk_root());
  scan_deleted_subdirectories(volume, src, "G:\\", false, std::nullopt, &bitmap, seen, used, found,
                              Deadline{Deadline::Clock::now() + std::chrono::minutes(5)}, false);
  std::set<std::string> paths;
  for (const auto& i : found)
    if (i.kind == kKindDel && i.has_real_name) paths.insert(i.path);
  for (const auto& e : manifest["entries"]) {
    const std::string path = e["path"];
    if (!e["deleted"].get<bool>() || !path.starts_with("Scratch")) continue;
    std::string win = "G:\\" + path;
    std::replace(win.begin(), win.end(), '/', '\\');
    EXPECT_TRUE(paths.count(win)) << win;
  }

  // The deleted folder Scratch\Deeper as a scope, resolved through its deleted parent.
  std::vector<Found> all;
  walk(volume, src, volume.root_cluster, "", false, all);
  auto deeper = std::find_if(all.begin(), all.end(), [](const Found& f) { return f.path == "Scratch/Deeper"; });
  ASSERT_NE(deeper, all.end());
  auto located = expand_scope_subtree(volume, src, "G:\\", std::string("G:\\scratch\\deeper"), {});
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(located->cluster, deeper->set.first_cluster);
  EXPECT_EQ(located->path, "G:\\Scratch\\Deeper");
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ExfatFixture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sectors4K" : "Sectors512"; });

// The export by drive letter opens the attached drive G: itself.
TEST(ExfatFixtureDrive, ExportByLetter) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << "no exFAT fixture";
  auto bytes = read_file(kImage);
  MemorySource src(bytes);
  ExfatVolume v = *parse_exfat_boot_sector(src);
  auto root = *read_directory_clusters(v, src, v.root_cluster);
  std::optional<ExfatEntrySet> old;
  for (const auto& s : collect_entry_sets(root))
    if (s.name == "old-video.bin") old = s;
  ASSERT_TRUE(old.has_value());
  std::ifstream in(kManifest);
  auto manifest = nlohmann::json::parse(in);
  std::string sha;
  for (const auto& e : manifest["entries"])
    if (e["path"] == "old-video.bin") sha = e["sha256"];

  kavro::testing::TempFolder tmp;
  for (char letter : {'g', 'G'}) {
    const auto dest = platform::from_host((tmp.path() / "by-letter" / std::string(letter == 'g' ? "lower" : "upper")).string());
    auto r = read_exfat_file_by_letter(letter, old->first_cluster, 0, old->data_length, old->no_fat_chain,
                                       old->name, dest);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->relocated);
    EXPECT_EQ(r->bytes_written, old->data_length);
    std::ifstream out(tmp.path() / "by-letter" / std::string(letter == 'g' ? "lower" : "upper"), std::ios::binary);
    EXPECT_EQ(kavro::testing::sha256_hex(std::string((std::istreambuf_iterator<char>(out)), {})), sha);
  }
  // An empty file from a size-0 key; a drive that is not exFAT.
  const auto empty = platform::from_host((tmp.path() / "e" / "empty.txt").string());
  ASSERT_TRUE(read_exfat_file_by_letter('G', 0, 0, 0, false, std::nullopt, empty).has_value());
  EXPECT_EQ(std::filesystem::file_size(tmp.path() / "e" / "empty.txt"), 0u);
  auto ntfs = export_exfat_file("\\\\.\\E:", 5, 0, 10, false, std::nullopt, empty);
  ASSERT_FALSE(ntfs.has_value());
  EXPECT_EQ(ntfs.error().message, "not an exFAT volume");
}

}  // namespace
}  // namespace kavro::fat
