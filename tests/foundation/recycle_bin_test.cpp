/*
 * Tests how recycle-bin entries are read: UTF-16 decoding, the path inside version-1 and version-2
 * "$I" files, and scanning a drive's "$Recycle.Bin". The helpers build "$I" images byte by byte in
 * little-endian order. The drive tests attach an R: volume whose live folder is a host directory,
 * so bin files are written straight into it. A scan reports only complete "$I"/"$R" pairs, with
 * the original path taken from "$I" and the data path pointing at "$R".
 */
#include "foundation/recycle_bin.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.hpp"
#include "support/drives_env.hpp"

using namespace kavro::foundation;
using kavro::testing::DrivesEnv;

namespace {

// Little-endian order: byte i holds bits 8i to 8i+7, so 0x0102 becomes 0x02 then 0x01. The caller
// must already have sized b to hold the bytes written.
void put_u64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Each UTF-16 unit becomes its low byte followed by its high byte.
std::string utf16le(std::string_view utf8) {
  std::string out;
  for (char16_t u : kavro::platform::utf8_to_utf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// A version-1 "$I" file: the path NUL-padded in 520 bytes at 24; `len` bytes in all.
std::string info_v1(std::string_view path, std::size_t len = 544) {
  // The buffer starts at no less than 24 bytes so the header writes fit, then resize cuts or
  // extends it to len. At the default 544, the 520 bytes after the header hold 260 units, so a
  // 260-unit path leaves no room for a NUL.
  std::string b(std::max<std::size_t>(len, 24), '\0');
  put_u64(b, 0, 1);
  put_u64(b, 8, 1234);
  std::string units = utf16le(path);
  std::copy(units.begin(), units.end(), b.begin() + 24);
  b.resize(len);
  return b;
}

// A version-2 "$I" file: the unit count at 24 (NUL included unless given) and the path at 28,
// NUL-terminated; padded with zeros to `len` when that is longer.
std::string info_v2(std::string_view path, std::optional<std::uint32_t> units = std::nullopt,
                    std::size_t len = 0, std::uint64_t version = 2) {
  std::string p = utf16le(path);
  std::string b(28, '\0');
  put_u64(b, 0, version);
  // The default count is the path's unit count plus one for the NUL. "C:\a\b.txt" has 10 units,
  // giving 11, and the file becomes 28 + 20 + 2 = 50 bytes.
  put_u32(b, 24, units.value_or(static_cast<std::uint32_t>(p.size() / 2 + 1)));
  b += p;
  b += std::string(2, '\0');
  if (b.size() < len) b.resize(len, '\0');
  return b;
}

// Views the string's bytes as the unsigned byte span the parser takes.
std::optional<std::string> info_path(const std::string& bytes) {
  return recycle_info_path(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> utf16z(const std::string& bytes) {
  return decode_utf16z(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// Decoding stops at the first NUL unit. Fewer than two bytes, or a NUL as the first unit, give
// nullopt rather than empty text. An unpaired surrogate becomes U+FFFD.
TEST(RecycleBin, DecodeUtf16z) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {"", std::nullopt},
      {"A", std::nullopt},
      {std::string("\0\0A\0", 4), std::nullopt},
      {std::string("A\0B\0", 4), "AB"},
      {std::string("A\0B\0C", 5), "AB"},  // odd last byte ignored
      {std::string("A\0\0\0B\0", 6), "A"},
      {std::string("\x3D\xD8X\0", 4), "\xEF\xBF\xBDX"},  // unpaired high surrogate
      {utf16le("报告.txt"), "报告.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16z(c.bytes), c.text) << c.bytes.size();
}

// A version-2 count of 0, a count above 32768, or one needing more bytes than remain all mean
// "read to the end". With count 30, for example, 60 bytes would be needed but only 22 follow the
// header. Any version other than 1 is first read as version 2; if that yields nothing, as for
// version 0 here, the version-1 layout is tried. Version 1 needs the full 544 bytes, and anything
// under 28 bytes fails. In the 29-byte case a single byte follows the header, which is no whole
// unit.
TEST(RecycleBin, InfoFileLayouts) {
  std::string v2_50 = info_v2("C:\\a\\b.txt", 11, 50);
  ASSERT_EQ(v2_50.size(), 50u);
  std::string v2_len0 = v2_50;
  put_u32(v2_len0, 24, 0);
  std::string v2_long = info_v2("C:\\a\\b.txt", 40000, 80);  // count out of range: to the end
  std::string v2_short = info_v2("C:\\a\\b.txt", 30);        // count larger than the file
  std::string v2_nul_first = info_v2("", 4, 40);
  std::string other_v2 = info_v2("E:\\x.txt", std::nullopt, 0, 7);
  std::string other_v1 = info_v1("C:", 544);
  // Sets the version field to 0 so that neither layout's version check matches directly.
  put_u64(other_v1, 0, 0);

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> path;
  } cases[] = {
      {"v2 of 50 bytes, count 11", v2_50, "C:\\a\\b.txt"},
      {"v2 with count 0 reads to the end", v2_len0, "C:\\a\\b.txt"},
      {"v2 with count above 32768 reads to the end", v2_long, "C:\\a\\b.txt"},
      {"v2 with a count past the end reads to the end", v2_short, "C:\\a\\b.txt"},
      {"v2 whose path starts with NUL", v2_nul_first, std::nullopt},
      {"v2 header only", info_v2("").substr(0, 28), std::nullopt},
      {"v2 of 29 bytes, count 0", info_v2("X", 0).substr(0, 29), std::nullopt},
      {"v1 of 544 bytes", info_v1("D:\\x\\y.doc"), "D:\\x\\y.doc"},
      {"v1 of 543 bytes", info_v1("D:\\x\\y.doc", 543), std::nullopt},
      {"v1 path of 260 units without NUL", info_v1(std::string(260, 'p')), std::string(260, 'p')},
      {"other version read as v2", other_v2, "E:\\x.txt"},
      {"other version falls back to v1", other_v1, "C:"},
      {"shorter than 28 bytes", info_v2("C:\\a").substr(0, 27), std::nullopt},
      {"verbatim prefix kept here", info_v2("\\\\?\\D:\\x\\y"), "\\\\?\\D:\\x\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(info_path(c.bytes), c.path) << c.what;
}

class RecycleBinDrive : public ::testing::Test {
 protected:
  // Only R: is visible, because include_machine is false. Its files live in the host folder
  // "live".
  void SetUp() override {
    env.dir().file("r.img", 4096);
    env.dir().mkdir("live");
    env.attach(R"({"include_machine": false, "volumes": [
      {"letter": "R", "path": "@DIR@/r.img", "mount": "@DIR@/live", "drive_type": "Fixed"}]})");
  }
  // Builds a path relative to the fixture folder, pointing inside R:'s bin.
  std::string bin(const std::string& rel) const { return "live/$Recycle.Bin/" + rel; }
  void write(const std::string& rel, const std::string& bytes) const {
    env.dir().write(bin(rel), bytes);
  }
  DrivesEnv env;
};

TEST_F(RecycleBinDrive, PairsOfBothLayoutsAndWhatIsLeftOut) {
  const std::string sid = "S-1-5-21-1000/";
  write(sid + "$IAB12.txt", info_v2("R:\\docs\\b.txt"));
  write(sid + "$RAB12.txt", "content b");
  write(sid + "$IV1.doc", info_v1("\\\\?\\R:\\docs\\sub\\old.doc"));
  write(sid + "$RV1.doc", "content v1");
  write(sid + "$iLOW.dat", info_v2("\\??\\R:\\other\\c.dat"));  // the name test is case-blind
  write(sid + "$RLOW.dat", "c");
  write(sid + "$INOR.txt", info_v2("R:\\docs\\lost.txt"));  // no $R
  write(sid + "$ITRUNC.txt", info_v2("R:\\docs\\t.txt").substr(0, 20));
  write(sid + "$RTRUNC.txt", "t");
  write(sid + "$IBLANK.txt", info_v2("   "));  // the path is empty once trimmed
  write(sid + "$RBLANK.txt", "x");
  write(sid + "$IDIR", info_v2("R:\\docs\\folder"));
  env.dir().mkdir(bin(sid + "$RDIR"));  // a deleted folder's $R is no regular file
  write(sid + "notes.txt", info_v2("R:\\docs\\n.txt"));
  // Twelve levels below the bin are read, the thirteenth is not.
  std::string deep;
  // The loop makes d1/ through d11/, so "$IDEEP" sits at the twelfth level and d12 adds a
  // thirteenth.
  for (int i = 1; i < 12; ++i) deep += "d" + std::to_string(i) + "/";
  write(deep + "$IDEEP", info_v2("R:\\docs\\deep12"));
  write(deep + "$RDEEP", "d");
  write(deep + "d12/$ITOODEEP", info_v2("R:\\docs\\deep13"));
  write(deep + "d12/$RTOODEEP", "d");
  // A link inside the bin is not followed.
  env.dir().write("elsewhere/$ILINK", info_v2("R:\\docs\\linked"));
  env.dir().write("elsewhere/$RLINK", "l");
  // The host-side symbolic link puts "elsewhere" into the bin under the name "link".
  ASSERT_EQ(::symlink(env.dir().host("elsewhere").c_str(), env.dir().host(bin("link")).c_str()), 0);

  auto items = scan_recycle_bin('R');
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : items) got.emplace_back(i.original_path.str(), i.data_path.str());
  std::sort(got.begin(), got.end());
  const std::string dir = "R:\\$Recycle.Bin\\S-1-5-21-1000\\";
  std::vector<std::pair<std::string, std::string>> want = {
      {"R:\\docs\\b.txt", dir + "$RAB12.txt"},
      {"R:\\docs\\deep12", "R:\\$Recycle.Bin\\" + deep.substr(0, deep.size() - 1) + "\\$RDEEP"},
      {"R:\\docs\\sub\\old.doc", dir + "$RV1.doc"},
      {"R:\\other\\c.dat", dir + "$RLOW.dat"},
  };
  for (auto& w : want) std::replace(w.second.begin(), w.second.end(), '/', '\\');
  EXPECT_EQ(got, want);

  // A folder scope keeps the items whose original path lay inside it.
  auto under = recycle_items_under(kavro::platform::WinPath("r:\\Docs"));
  std::vector<std::string> originals;
  for (const auto& i : under) originals.push_back(i.original_path.str());
  std::sort(originals.begin(), originals.end());
  EXPECT_EQ(originals, (std::vector<std::string>{"R:\\docs\\b.txt", "R:\\docs\\deep12",
                                                  "R:\\docs\\sub\\old.doc"}));
  EXPECT_TRUE(recycle_items_under(kavro::platform::WinPath("R:\\doc")).empty());
  EXPECT_TRUE(recycle_items_under(kavro::platform::WinPath("\\\\server\\share\\docs")).empty());
}

TEST_F(RecycleBinDrive, MissingBinOrUnknownDriveGivesNothing) {
  // Nothing has been written to the bin, and Q: is not attached. Both give an empty list rather
  // than an error.
  EXPECT_TRUE(scan_recycle_bin('R').empty());
  EXPECT_TRUE(scan_recycle_bin('Q').empty());
}

TEST_F(RecycleBinDrive, OversizedInfoFileIsReadOnlyToItsCap) {
  // A huge "$I" whose count field is out of range: read to the end of what is read at most.
  std::string big = info_v2("R:\\big.txt", 0);
  // The 10 MiB file is padded with 'x' after the NUL-terminated path. Decoding stops at the NUL,
  // so the path is still found from the part that is read.
  big.resize(10 * 1024 * 1024, 'x');
  write("S-1/$IBIG", big);
  write("S-1/$RBIG", "b");
  auto items = scan_recycle_bin('R');
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path.str(), "R:\\big.txt");
}
