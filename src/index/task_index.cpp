/*
 * Builds and updates the in-memory index of one scan task. Every insert goes through
 * `upsert_entry` or `ensure_folder_entry`: the normalised tree path is interned, `path_index` maps
 * it to an entry id, and a new entry is appended to `entries` and linked into `children`, and for
 * files also into `file_ids`, `folder_files`, the counters and `deleted_counts`. Entry ids come
 * from `next_id`, which each creator raises right after its `push_back`, so id N stays element N -
 * 1. Texts are interned before any entry changes; a failure can leave new texts in the pool but
 * never a half-built entry.
 */
#include "index/task_index.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "index/task_store.hpp"
#include "index/tree_index.hpp"
#include "platform/text.hpp"

namespace kavro::index {

namespace {

// Entry ids stop short of 0xFFFFFFFF, the free-slot mark of the index's maps.
constexpr std::uint32_t kMaxEntries = 0xFFFFFFFEu;

// Hands out `next_id` without raising it; the caller must push the entry and raise `next_id`
// itself, or two entries would share an id.
Result<std::uint32_t> take_entry_id(TaskIndex& index) {
  if (index.entries.size() >= kMaxEntries)
    return foundation::fail(
        AppError::other(fmt::format("index is full: it holds {} entries", index.entries.size())));
  return index.next_id;
}

// An optional text interned when given and not empty, else 0.
Result<std::uint32_t> intern_opt(StringPool& pool, std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0u;
  return pool.intern(*text);
}

bool has_text(std::optional<std::string_view> text) {
  return text && !text->empty();
}

// The pool ids of an upsert's texts. All are interned before the index changes, so that a
// full pool leaves the index as it was.
struct EntryTexts {
  std::uint32_t name = 0, mime = 0, category = 0, recoverable = 0, inode = 0;
};

Result<EntryTexts> intern_texts(StringPool& pool, std::string_view name,
                                std::optional<std::string_view> mime, std::string_view category,
                                std::optional<std::string_view> recoverable,
                                std::optional<std::string_view> inode) {
  EntryTexts t;
  // `name` and `category` are always interned (empty gives 0); the three optional texts go through
  // `intern_opt`. The first refusal stops the loop, and texts interned before it stay in the pool
  // without any entry using them.
  for (auto [text, id, optional] :
       {std::tuple{std::optional(name), &t.name, false}, std::tuple{mime, &t.mime, true},
        std::tuple{std::optional(category), &t.category, false},
        std::tuple{recoverable, &t.recoverable, true}, std::tuple{inode, &t.inode, true}}) {
    auto interned = optional ? intern_opt(pool, text) : pool.intern(*text);
    if (!interned) return foundation::fail(interned.error());
    *id = *interned;
  }
  return t;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// "%Y%m%d_%H%M%S" in UTC, or absent for a time without a calendar date (years beyond
// +-262143). Years outside 0..9999 carry a sign, as "%Y" writes them.
std::optional<std::string> utc_stamp(std::int64_t t) {
  constexpr std::int64_t kLimit = 8'210'266'876'799;   // 262143-12-31T23:59:59Z
  constexpr std::int64_t kFloor = -8'334'601'228'800;  // -262143-01-01T00:00:00Z
  if (t > kLimit || t < kFloor) return std::nullopt;
  // Rounds toward minus infinity so that `secs` stays in 0..86399: t = -1 gives days = -1 and secs
  // = 86399, that is 1969-12-31 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  std::int64_t secs = t - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Year 2024 gives "2024", 10000 gives "+10000" and -5 gives "-0005"; t = 0 gives
  // "19700101_000000".
  std::string year = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y)
                     : y > 9999            ? fmt::format("+{}", y)
                                           : fmt::format("-{:04}", -y);
  return fmt::format("{}{:02}{:02}_{:02}{:02}{:02}", year, m, d, secs / 3600, (secs / 60) % 60,
                     secs % 60);
}

// The name of the second item at an occupied path: stem, "_", time or "inode<text>",
// extension part.
std::string inode_duplicate_name(std::string_view name, std::string_view inode,
                                 std::optional<std::int64_t> time) {
  // Any earlier marker is cut so that names do not grow with each duplicate. A name without a dot,
  // with only a leading dot, or "..", keeps all of it as the stem; an empty or non-UTF-8 extension
  // is dropped. With inode "5", "a.txt" gives "a_inode5.txt" when time is 0 or absent, and
  // "a_19700102_000000.txt" when time is 86400.
  std::string base = strip_inode_marker(name);
  std::string stem = base;
  std::string ext_part;
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot != 0 && base != "..") {
    std::string s = base.substr(0, dot);
    std::string e = base.substr(dot + 1);
    if (platform::is_valid_utf8(s)) stem = s;
    if (!e.empty() && platform::is_valid_utf8(e)) ext_part = "." + e;
  }
  std::optional<std::string> stamp;
  if (time && *time != 0) stamp = utc_stamp(*time);
  std::string suffix = stamp ? *stamp : "inode" + std::string(inode);
  return fmt::format("{}_{}{}", stem, suffix, ext_part);
}

// Removes only the first occurrence; a parent without a list is left alone.
void remove_child_link(TaskIndex& index, std::uint32_t parent, std::uint32_t child) {
  if (auto* list = index.children.find(parent)) {
    auto it = std::find(list->begin(), list->end(), child);
    if (it != list->end()) list->erase(it);
  }
}

}  // namespace

Result<TaskIndex*> find_task_index(TaskStoreData& store, std::string_view task_id) {
  auto it = store.indexes.find(task_id);
  if (it == store.indexes.end())
    return foundation::fail(AppError::task_not_found(std::string(task_id)));
  return &it->second;
}

Result<const TaskIndex*> find_task_index(const TaskStoreData& store, std::string_view task_id) {
  auto it = store.indexes.find(task_id);
  if (it == store.indexes.end())
    return foundation::fail(AppError::task_not_found(std::string(task_id)));
  return &it->second;
}

TaskIndex new_task_index() {
  TaskIndex index;
  index.folder_category_id = *index.pool.intern(FOLDER_CATEGORY);  // a fresh pool has room
  return index;
}

// Trailing slashes are trimmed before the last slash is sought, so "/a/b/" and "/a/b" both give
// "/a".
std::string parent_tree_path(std::string_view text) {
  std::size_t end = text.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  std::string_view t = text.substr(0, end + 1);
  std::size_t slash = t.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(t.substr(0, slash));
}

Result<std::uint32_t> intern_parent_path(TaskIndex& index, std::uint32_t path_id) {
  return index.pool.intern(parent_tree_path(index.pool.text(path_id)));
}

std::optional<std::uint32_t> find_parent_path_id(const StringPool& pool, std::uint32_t path_id) {
  return pool.find(parent_tree_path(pool.text(path_id)));
}

std::string strip_inode_marker(std::string_view name) {
  return std::string(name.substr(0, name.find(INODE_MARKER)));
}

// One turn per "/"-separated piece; the last piece ends the loop. "/a#inode=5/b" splits into "",
// "a#inode=5" and "b", giving "/a/b"; "" gives "".
std::string strip_inode_markers_in_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (true) {
    std::size_t e = path.find('/', i);
    std::string_view piece = path.substr(i, e == std::string_view::npos ? e : e - i);
    out += piece.substr(0, piece.find(INODE_MARKER));
    if (e == std::string_view::npos) break;
    out += '/';
    i = e + 1;
  }
  return out;
}

// An absent parent goes to key 0, the root-level list.
void add_child_link(TaskIndex& index, std::optional<std::uint32_t> parent, std::uint32_t child,
                    bool known_new) {
  auto& list = index.children.get_or_create(parent.value_or(0));
  if (!known_new && std::find(list.begin(), list.end(), child) != list.end()) return;
  list.push_back(child);
}

void bump_deleted_counts(TaskIndex& index, std::uint32_t path_id) {
  // The parent path was stored when the file was inserted; when it is not in the pool no
  // entry can have it, which ends the walk just as a missing entry does.
  auto folder = find_parent_path_id(index.pool, path_id);
  if (!folder) return;
  std::uint32_t f = *folder;
  for (int level = 0; level < 128; ++level) {
    if (index.path_index.empty()) return;
    const std::uint32_t* id = index.path_index.find(f);
    if (!id) return;
    if (const IndexEntry* e = index.entry(*id); e && e->is_dir())
      ++index.deleted_counts.get_or_insert(*id, 0);
    std::string_view text = index.pool.text(f);
    std::string up = parent_tree_path(text);
    // The walk stops on reaching "/" before looking it up, so "/a/x" raises only "/a", while "/x"
    // starts at "/" and raises the root itself.
    if (up == text || up == "/") return;
    auto next = index.pool.find(up);
    if (!next) return;
    f = *next;
  }
}

// Any entry already at the path is returned, file or folder. A new folder gets no size and is
// added to neither `file_ids` nor `folder_files`. If the name cannot be interned, the path text
// stays stored but no entry is added.
Result<std::uint32_t> ensure_folder_entry(TaskIndex& index, std::optional<std::uint32_t> parent,
                                          std::string_view name, std::string_view tree_path) {
  auto path_id = index.pool.intern(normalize_tree_path(tree_path));
  if (!path_id) return foundation::fail(path_id.error());
  if (const std::uint32_t* existing = index.path_index.find(*path_id)) return *existing;
  auto id = take_entry_id(index);
  if (!id) return id;
  auto name_id = index.pool.intern(name);
  if (!name_id) return foundation::fail(name_id.error());
  IndexEntry e;
  e.parent_id = parent.value_or(0);
  e.name = *name_id;
  e.tree_path = *path_id;
  e.flags = DIR_FLAG;
  e.category = index.folder_category_id;
  index.entries.push_back(e);
  ++index.next_id;
  index.path_index.set(*path_id, *id);
  add_child_link(index, parent && *parent != 0 ? parent : std::nullopt, *id, true);
  return *id;
}

Result<std::uint32_t> upsert_entry(TaskIndex& index, std::optional<std::uint32_t> parent,
                                   std::string_view name, std::string_view tree_path, bool is_dir,
                                   std::uint64_t size, std::optional<std::string_view> mime_type,
                                   std::string_view category, bool deleted,
                                   std::optional<std::string_view> recoverable_path,
                                   std::optional<std::string_view> inode,
                                   std::optional<std::int64_t> time) {
  // A parent of 0 is treated the same as no parent.
  const bool has_parent = parent && *parent != 0;
  std::string path = normalize_tree_path(tree_path);
  std::string dup_name;
  // Each turn either returns, repairs a stale mapping, or moves on to the inode-duplicate path
  // (whose path carries the inode text, so the next turn finds nothing or the same inode).
  while (true) {
    auto path_id = index.pool.intern(path);
    if (!path_id) return foundation::fail(path_id.error());
    const std::uint32_t p = *path_id;

    std::uint32_t* mapped = index.path_index.find(p);
    // A mapping to 0 or past the last entry cannot name an entry; it is dropped, and the path is
    // treated as new.
    if (mapped && (*mapped == 0 || *mapped > index.entries.size())) {
      index.path_index.erase(p);
      mapped = nullptr;
    }

    if (!mapped) {
      // The id check, the texts and the parent path all come before `push_back`, so a full pool or
      // a full index adds no entry.
      auto id = take_entry_id(index);
      if (!id) return id;
      auto texts = intern_texts(index.pool, name, mime_type, category, recoverable_path, inode);
      if (!texts) return foundation::fail(texts.error());
      std::uint32_t folder_path = 0;
      // Only files need the folder path: it keys `folder_files`, and `bump_deleted_counts` looks
      // it up again through `find_parent_path_id`.
      if (!is_dir) {
        auto f = intern_parent_path(index, p);
        if (!f) return f;
        folder_path = *f;
      }
      IndexEntry e;
      e.parent_id = has_parent ? *parent : 0;
      e.name = texts->name;
      e.tree_path = p;
      e.size = size;
      e.flags = static_cast<std::uint8_t>((is_dir ? DIR_FLAG : 0) | (deleted ? DELETED_FLAG : 0));
      e.mime_type = texts->mime;
      e.category = texts->category;
      e.recoverable_path = texts->recoverable;
      e.inode = texts->inode;
      index.entries.push_back(e);
      ++index.next_id;
      index.path_index.set(p, *id);
      add_child_link(index, has_parent ? parent : std::nullopt, *id, true);
      if (!is_dir) {
        index.file_ids.push_back(*id);
        index.folder_files.get_or_create(folder_path).push_back(*id);
        ++index.file_count;
        if (deleted) {
          ++index.deleted_file_count;
          // Counts deleted files that bring a non-empty inode text.
          if (has_text(inode)) ++index.deleted_inode_count;
          bump_deleted_counts(index, p);
        }
      }
      return *id;
    }

    const std::uint32_t id = *mapped;
    const IndexEntry& current = index.entries[id - 1];
    // Folders, and files without an inode text, always update the entry. A file with an inode
    // matches only when the stored inode text is equal; a stored entry without an inode (0) never
    // matches a given inode, so that case becomes a duplicate.
    const bool same_item = is_dir || !has_text(inode) ||
                           (current.inode != 0 && index.pool.text(current.inode) == *inode);
    if (same_item) {
      auto texts = intern_texts(index.pool, name, mime_type, category, recoverable_path, inode);
      if (!texts) return foundation::fail(texts.error());

      IndexEntry& e = index.entries[id - 1];
      // Without `known_new`, `add_child_link` scans the new parent's list, so relinking never adds
      // the child twice.
      if (has_parent && e.parent_id != *parent) {
        remove_child_link(index, e.parent_id, id);
        add_child_link(index, parent, id);
      }
      // Counted once, when a non-folder first becomes deleted. The flag is only ever set here,
      // never cleared, so a later live upsert cannot count the same file again.
      if (deleted && !(e.flags & (DIR_FLAG | DELETED_FLAG))) {
        ++index.deleted_file_count;
        if (has_text(inode) || e.inode != 0) ++index.deleted_inode_count;
        bump_deleted_counts(index, p);
      }
      if (has_parent) e.parent_id = *parent;
      e.name = texts->name;
      e.size = size;
      // An absent mime type, recoverable path or inode keeps the stored one, but a given empty
      // text stores 0. Name, size and category are always replaced.
      if (mime_type) e.mime_type = texts->mime;
      e.category = texts->category;
      if (deleted) e.flags |= DELETED_FLAG;
      if (recoverable_path) e.recoverable_path = texts->recoverable;
      if (inode) e.inode = texts->inode;
      return id;
    }

    // Another item at an occupied path: it gets a path and a name of its own.
    path = fmt::format("{}{}{}", path, INODE_MARKER, *inode);
    // `dup_name` owns the text, because `name` is a view that must stay valid through the next
    // turn.
    dup_name = inode_duplicate_name(name, *inode, time);
    name = dup_name;
    is_dir = false;
  }
}

}  // namespace kavro::index
