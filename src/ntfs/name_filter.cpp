/*
 * Decides which file names count as build noise and which as kept documents, and looks up a
 * folder's file reference. passes_noise_filter lowercases the name once, applies the tests used in
 * every mode, then the stricter standard-mode tests unless wide is set. has_document_extension
 * runs that filter in standard mode before its extension test. The helpers and tables below serve
 * only these tests.
 */
#include "ntfs/name_filter.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/bytes.hpp"
#include "platform/host_paths.hpp"
#include "platform/ntfs_control.hpp"
#include "platform/text.hpp"

namespace kavro::ntfs {

using namespace platform;

IoResult<FolderFileId> get_folder_file_id(std::string_view path) {
  auto host = to_host(WinPath(path));
  // A path that does not map to a host path is reported as OS code 3 with that code's text.
  if (!host) return tl::unexpected(IoError::from_os_code(3, "The system cannot find the path specified."));
  auto info = query_file_id_info(*host);
  if (!info) return tl::unexpected(info.error());
  FolderFileId id;
  id.reference = le64(info->file_id.data());
  // The low 48 bits are the record number; the upper bits of the reference are dropped.
  id.frn = id.reference & 0xFFFFFFFFFFFFULL;
  return id;
}

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// substr clamps a prefix longer than s, so a short s compares unequal instead of throwing.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends(std::string_view s, std::string_view suffix) {
  // The size test comes first because a suffix longer than s would make the start position wrap
  // around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
template <std::size_t N>
bool any_of(std::string_view s, const std::array<std::string_view, N>& list,
            bool (*test)(std::string_view, std::string_view)) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view p) { return test(s, p); });
}

// Lowercase only: callers pass names that are already lowered, so "ABCD" arrives as "abcd".
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Fragments our build toolchain (CMake, Ninja, the C++ compilers) writes into a build folder.
constexpr std::array<std::string_view, 3> kBuildToolMarkers = {"cmakefiles", ".ninja_", "cmakecache"};
constexpr std::array<std::string_view, 2> kCompilerNames = {"cc1plus", "clang"};
constexpr std::array<std::string_view, 3> kCompilerSuffixes = {".cpp.o", ".o.d", ".a"};
constexpr std::string_view kMetadataStem = "cmake_";

bool rejected_in_both_modes(std::string_view s) {
  // A long run of hex digits, such as a 40-character hex name, is rejected in either mode.
  if (s.size() >= 32 && std::all_of(s.begin(), s.end(), is_hex)) return true;
  if (contains(s, "dep-graph") || contains(s, "query-cache") || contains(s, "work-products")) return true;
  if (any_of(s, kBuildToolMarkers, contains)) return true;
  if (s == "invoked.timestamp") return true;
  if (starts(s, "s-hi")) return true;
  if (any_of(s, kCompilerNames, starts)) return true;
  if (any_of(s, kCompilerSuffixes, ends)) return true;
  return contains(s, "tarnel");
}

bool rejected_in_standard_mode(std::string_view s) {
  if (contains(s, "-working") || ends(s, ".d") || ends(s, ".pdb")) return true;
  if (starts(s, "dep-lib-") || starts(s, "lib-") || starts(s, "lib.")) return true;
  if (starts(s, "tmp.") || starts(s, "bin-") || starts(s, kMetadataStem)) return true;
  // A ".o" name goes when its stem has at least 12 word characters, so "abcdef012345.o" is
  // rejected while "main.o" passes this test.
  if (ends(s, ".o")) {
    const std::string_view stem = s.substr(0, s.size() - 2);
    if (stem.size() >= 12 && std::all_of(stem.begin(), stem.end(), is_ascii_word_char)) return true;
  }
  return ends(s, ".bin") || ends(s, ".exe");
}

constexpr std::array<std::string_view, 32> kDocumentExtensions = {
    ".txt", ".md",  ".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".zip", ".rar",
    ".7z",  ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".csv", ".xml", ".html", ".htm",
    ".cfg", ".ini", ".log", ".bak", ".sql", ".db",   ".mp3", ".mp4", ".mkv", ".avi"};

}  // namespace

bool passes_noise_filter(std::string_view name, bool wide) {
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    return false;
  }
  // Lowering once makes every test case-insensitive: "Build.PDB" becomes "build.pdb", rejected in
  // standard mode and kept in wide mode.
  const std::string lower = to_lower_ascii(name);
  if (rejected_in_both_modes(lower)) return false;
  return wide || !rejected_in_standard_mode(lower);
}

bool has_document_extension(std::string_view name) {
  // Always filtered in standard mode, whatever wide setting a scan uses; names shorter than three
  // characters are refused outright.
  if (name.size() < 3 || !passes_noise_filter(name, false)) return false;
  return any_of(std::string_view(to_lower_ascii(name)), kDocumentExtensions, ends);
}

}  // namespace kavro::ntfs
