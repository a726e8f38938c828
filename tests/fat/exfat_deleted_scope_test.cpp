/*
 * Tests how a scope path such as X:\proj\src is resolved to the cluster of its folder. Folders
 * recorded in the find list are tried first, then deleted parents one component at a time, then a
 * sweep over clusters. Each test fills a 200-cluster image, calls open() to parse it, and checks
 * the cluster and path returned or that none is returned.
 */
#include <gtest/gtest.h>

#include "fat/exfat_deleted.hpp"
#include "fat/exfat_image_builder.hpp"

namespace kavro::fat {
namespace {

using platform::MemorySource;
using testing::ExfatImage;
using testing::entry_set;

// open() must run after every put_set, since it builds the source and parses the boot sector from
// the image bytes at that moment.
struct ScopeImage {
  ExfatImage img = ExfatImage::make(200, 3);
  MemorySource src;
  ExfatVolume v;
  void open() {
    src = MemorySource(img.bytes);
    v = *parse_exfat_boot_sector(src);
  }
};

TEST(ExfatScope, FromFinds) {
  ScopeImage s;
  s.open();
  ExfatFoundItem dir;
  // The find's spelling differs from the scope in case and drive letter and has a trailing
  // backslash, yet it still matches.
  dir.path = "x:\\PROJ\\src\\";
  // 321 % 190 = 131, a cluster no entry set uses.
  dir.first_cluster = 321 % 190;
  FoundList found{dir};
  auto r = expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\proj\\src"), found);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cluster, 321u % 190);
  // The path returned is the scope's spelling, not the find's.
  EXPECT_EQ(r->path, "X:\\proj\\src");
  // A root scope or no scope resolves to nothing.
  EXPECT_FALSE(expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\"), found).has_value());
  EXPECT_FALSE(expand_scope_subtree(s.v, s.src, "X:\\", std::nullopt, found).has_value());
}

TEST(ExfatScope, DeletedParentsOneComponentAtATime) {
  ScopeImage s;
  s.img.put_set(s.img.root, 0, entry_set("proj", 20, 4096, true, true));
  s.img.put_set(20, 0, entry_set("SRC", 30, 4096, true, true));
  s.img.put_set(20, 96, entry_set("zero", 1, 4096, true, true));
  s.open();
  // proj at the root points to cluster 20, whose SRC entry points to 30; the returned path takes
  // the entry's case.
  auto r = expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\proj\\src"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cluster, 30u);
  EXPECT_EQ(r->path, "X:\\proj\\SRC");
  // A matching entry without a usable first cluster is never returned.
  EXPECT_FALSE(expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\proj\\zero"), {}).has_value());
}

TEST(ExfatScope, SweepFindsTheFolder) {
  ScopeImage s;
  // A live "proj" that no find records: only the final sweep can find "src".
  s.img.put_set(s.img.root, 0, entry_set("proj", 20, 4096, false, true));
  // src sits in cluster 60, which proj (pointing at 20) does not reach.
  s.img.put_set(60, 0, entry_set("other", 70, 10, true));
  s.img.put_set(60, 96, entry_set("src", 80, 4096, true, true));
  s.open();
  auto r = expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\proj\\src"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cluster, 80u);
  EXPECT_EQ(r->path, "X:\\proj\\src");
  EXPECT_FALSE(expand_scope_subtree(s.v, s.src, "X:\\", std::string("X:\\proj\\nothing"), {}).has_value());
}

// A scope of 201 components resolves to nothing.
TEST(ExfatScope, DeepScopeIsBounded) {
  ScopeImage s;
  s.open();
  std::string scope = "X:";
  for (int i = 0; i < 200; ++i) scope += "\\d";
  EXPECT_FALSE(expand_scope_subtree(s.v, s.src, "X:\\", scope, {}).has_value());
}

}  // namespace
}  // namespace kavro::fat
