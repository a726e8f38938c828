// The gate through which a decoded entry set becomes a find, and the name and scope tests it
// relies on.

#include <fmt/format.h>

#include "fat/exfat_deleted.hpp"
#include "platform/text.hpp"

namespace kavro::fat {

// Kinds past the end of ITEM_KIND_TAGS fall back to "del", so any byte value gives a tag without
// indexing out of range.
std::string_view item_kind_tag(std::uint8_t kind) {
  return kind < std::size(ITEM_KIND_TAGS) ? ITEM_KIND_TAGS[kind] : std::string_view("del");
}

// Makes a name usable as one path component: backslash, slash, colon, control bytes and DEL become
// '_', and a name made only of dots becomes all underscores of the same length. For example,
// "a/b:c" gives "a_b_c" and ".." gives "__". An empty name stays empty, because only_dots starts
// false for it.
std::string safe_component_name(std::string_view name) {
  std::string out(name);
  bool only_dots = !out.empty();
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
    if (c != '.') only_dots = false;
  }
  if (only_dots) out.assign(out.size(), '_');
  return out;
}

// A backslash is added only between a non-empty parent and the name. A parent that already ends in
// a separator, such as "D:\", gives "D:\x" rather than "D:\\x", and an empty parent gives the bare
// name.
std::string join_found_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && !platform::is_win_separator(out.back())) out += '\\';
  out += name;
  return out;
}

// The trimmed name must be 1 to 255 bytes (bytes, not characters) and free of the characters
// Windows forbids in names. Names starting with prefixes the scan uses for generated names, such
// as "Deleted_" and "exfat_" built in push_found_item, are rejected, so a generated name is never
// taken for a real one. The prefix test is case-sensitive.
bool is_plausible_name(std::string_view name) {
  const std::string_view t = platform::trim(name);
  if (t.empty() || t.size() >= 256) return false;
  for (std::string_view prefix : {"exfat_", "STREAM_", "Deleted_", "CARVE_"})
    if (t.starts_with(prefix)) return false;
  for (char c : t) {
    switch (c) {
      case '\0': case '"': case '*': case '/': case ':': case '<': case '>': case '?':
      case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

namespace {
// Both sides of a scope test go through this form: lossy UTF-8, trailing backslashes removed,
// Unicode lower case. So "D:\Src\" and "d:\src" compare equal.
std::string scope_form(std::string_view text) {
  std::string s = platform::utf8_lossy(text);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return platform::to_lower_unicode(s);
}
}  // namespace

// A path is in scope when it equals the scope or continues it right after a backslash. So
// "d:\src\a.c" is inside "D:\Src", but "d:\srcx" is not.
bool is_in_scope(std::string_view path, std::string_view scope) {
  const std::string s = scope_form(scope);
  const std::string p = scope_form(path);
  if (p == s) return true;
  return p.size() > s.size() && p.compare(0, s.size(), s) == 0 && p[s.size()] == '\\';
}

void push_found_item(const ExfatEntrySet& entry, std::string_view parent,
                     const std::optional<std::string>& scope, std::uint8_t kind,
                     SeenKeys& seen_keys, FoundList& found, const PushOptions& options) {
  // In the non-strict mode the only filter here is that directories are kept just for the deleted
  // kind. The strict mode below adds volume, name, cluster and size checks.
  if (!options.strict) {
    if (entry.is_directory && kind != kKindDel) return;
  } else {
    const ExfatVolume* v = options.volume;
    if (v == nullptr || kind != kKindDel || !entry.any_deleted() || !is_plausible_name(entry.name) ||
        !v->is_valid_cluster(entry.first_cluster))
      return;
    if (!entry.is_directory) {
      // 268,435,456 bytes is 256 MiB.
      if (entry.data_length < 1 || entry.data_length > 268'435'456) return;
      // A file may span at most 4096 clusters; for example, 4 KiB clusters cap it at 16 MiB. The
      // division guard keeps cluster_size * 4096 from overflowing.
      if (v->cluster_size <= UINT64_MAX / 4096 && entry.data_length > v->cluster_size * 4096) return;
    }
    // Strict pushes stop once the list holds 16,384 finds.
    if (found.size() > 16'383) return;
    if (options.skip_self && entry.is_directory && entry.first_cluster == options.self_cluster)
      return;
  }

  const std::string_view tag = item_kind_tag(kind);
  std::string name;
  // A real name is sanitised. A nameless entry flagged deleted_name becomes "Deleted_" plus its
  // first cluster zero-padded to 8 digits and raised to at least 2, so cluster 0 gives
  // "Deleted_00000002". Any other nameless entry gives, for example, "exfat_del_00000005".
  if (!entry.name.empty())
    name = safe_component_name(entry.name);
  else if (entry.deleted_name)
    name = fmt::format("Deleted_{:08}", std::max<std::uint32_t>(entry.first_cluster, 2));
  else
    name = fmt::format("exfat_{}_{:08}", tag, entry.first_cluster);

  std::string path = join_found_path(parent, name);
  // The scope is tested on the full joined path, so the generated names above are checked too.
  if (scope && !is_in_scope(path, *scope)) return;
  // A non-deleted, non-directory entry with neither a cluster nor a length has nothing to recover.
  if (!options.strict && kind != kKindDel && entry.first_cluster == 0 && entry.data_length == 0 &&
      !entry.is_directory)
    return;
  // The key joins path, cluster, length and tag, for example "D:\a.txt|7|120|del". The same path
  // with another cluster or length is kept as a separate find.
  if (!seen_keys.insert(fmt::format("{}|{}|{}|{}", path, entry.first_cluster, entry.data_length, tag))
           .second)
    return;

  ExfatFoundItem item;
  item.path = std::move(path);
  item.name = std::move(name);
  item.size = entry.data_length;
  item.first_cluster = entry.first_cluster;
  item.offset = 0;
  item.no_fat_chain = entry.no_fat_chain;
  item.is_directory = entry.is_directory;
  item.kind = kind;
  // Lost finds are always marked synthetic. The other kinds take their name flags from whether the
  // entry carried a name.
  if (kind == kKindLost) {
    item.synthetic_name = true;
  } else {
    item.has_real_name = !entry.name.empty();
    item.synthetic_name = entry.name.empty();
  }
  found.push_back(std::move(item));
}

}  // namespace kavro::fat
