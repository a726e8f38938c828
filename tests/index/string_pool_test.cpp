/*
 * Checks the interning string pool behind each task index. Stored texts sit end to end in one byte
 * buffer, each followed by a NUL, and an id is the byte offset where its text starts. Offset 0 is
 * the leading NUL and stands for the empty text. Interning a text that is already stored returns
 * its old id without growing the buffer, and a pool built with a byte limit refuses texts that
 * would pass it.
 */
#include "index/string_pool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "index/task_index.hpp"

using namespace kavro::index;

TEST(StringPool, WorkedExampleOfAFreshIndex) {
  TaskIndex index = new_task_index();
  StringPool& pool = index.pool;
  EXPECT_EQ(index.folder_category_id, 1u);
  EXPECT_EQ(std::string(pool.bytes().data(), pool.bytes().size()), std::string("\0folder\0", 8));

  // Worked offsets: the fresh buffer is 8 bytes, so "/" goes at 8 and takes two bytes with its
  // NUL, ending at 10. "/C" then starts at 10 and ends at 13.
  struct Step {
    const char* text;
    std::uint32_t id;
    std::size_t bytes_after;
  } steps[] = {
      {"/", 8, 10},   {"/C", 10, 13}, {"folder", 1, 13},  // stored once
      {"", 0, 13},                                        // the empty text stores nothing
      {"/c", 13, 16},                                     // case matters
      {"/C", 10, 16},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(*intern_string(pool, s.text), s.id) << s.text;
    EXPECT_EQ(pool.bytes().size(), s.bytes_after) << s.text;
  }
  EXPECT_EQ(pool_text(pool, 10), "/C");
  EXPECT_EQ(pool_text(pool, 0), "");
  // Id 0 resolves to empty text through pool_text but to no value through resolve_string_opt.
  EXPECT_EQ(resolve_string_opt(pool, 0), std::nullopt);
  EXPECT_EQ(resolve_string_opt(pool, 1), "folder");
  EXPECT_EQ(find_string_id(pool, "/C"), 10u);
  EXPECT_EQ(find_string_id(pool, "never"), std::nullopt);
  EXPECT_EQ(pool.bytes().size(), 16u);
}

TEST(StringPool, ManyTextsKeepTheirIds) {
  StringPool pool;
  std::vector<std::uint32_t> ids;
  // One hundred thousand distinct texts check that every id still resolves after the pool has
  // grown many times.
  for (int i = 0; i < 100000; ++i) ids.push_back(*pool.intern("/folder/" + std::to_string(i)));
  for (int i = 0; i < 100000; ++i) {
    std::string t = "/folder/" + std::to_string(i);
    ASSERT_EQ(pool.find(t), ids[i]);
    ASSERT_EQ(pool.text(ids[i]), t);
    ASSERT_EQ(*pool.intern(t), ids[i]);
  }
  EXPECT_EQ(pool.text_count(), 100000u);
  // A text that is a prefix of a stored one is a text of its own.
  EXPECT_EQ(pool.find("/folder/1234"), ids[1234]);
  EXPECT_EQ(pool.find("/folder/123"), ids[123]);
  EXPECT_EQ(pool.find("/folder/"), std::nullopt);
}

TEST(StringPool, RefusesTextPastItsLimit) {
  StringPool pool(20);                        // NUL + 19 bytes
  EXPECT_EQ(*pool.intern("abcdefgh"), 1u);    // 9 bytes with its NUL: 10 in all
  EXPECT_EQ(*pool.intern("123456789"), 10u);  // exactly 20
  // The pool already holds its full 20 bytes, so even one byte plus its NUL is refused. The error
  // text contains "full", and the buffer is left unchanged.
  auto refused = pool.intern("x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("full"), std::string::npos);
  EXPECT_EQ(pool.bytes().size(), 20u);
  EXPECT_EQ(*pool.intern("abcdefgh"), 1u);  // stored texts still resolve
  EXPECT_EQ(pool.find("x"), std::nullopt);
}
