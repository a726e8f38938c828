#pragma once
// Open-addressing hash map from u32 to u32. The index keeps several maps keyed by entry ids
// or pool ids with a million or more members; node-based maps would cost an allocation and
// some 40 bytes per member, this one 8 bytes per slot and no allocation per insert.

#include <cstdint>
#include <vector>

namespace kavro::index {

class U32Map {
 public:
  // 0xFFFFFFFF marks a free slot: no pool id or entry id ever takes that value (the pool and
  // the index both stop short of it).
  static constexpr std::uint32_t kFree = 0xFFFFFFFFu;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  const std::uint32_t* find(std::uint32_t key) const {
    if (slots_.empty()) return nullptr;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spread(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kFree) return nullptr;
    }
  }
  std::uint32_t* find(std::uint32_t key) {
    return const_cast<std::uint32_t*>(static_cast<const U32Map*>(this)->find(key));
  }

  // The value under the key, inserted as `init` when the key is new.
  std::uint32_t& get_or_insert(std::uint32_t key, std::uint32_t init) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = spread(key) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.key == key) return s.value;
      if (s.key == kFree) {
        s.key = key;
        s.value = init;
        ++size_;
        return s.value;
      }
    }
  }

  void set(std::uint32_t key, std::uint32_t value) { get_or_insert(key, value) = value; }

  // Removes a key (backward-shift deletion keeps probe chains whole without tombstones).
  bool erase(std::uint32_t key) {
    if (slots_.empty()) return false;
    std::size_t mask = slots_.size() - 1;
    std::size_t i = spread(key) & mask;
    while (slots_[i].key != key) {
      if (slots_[i].key == kFree) return false;
      i = (i + 1) & mask;
    }
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; slots_[j].key != kFree; j = (j + 1) & mask) {
      std::size_t home = spread(slots_[j].key) & mask;
      // Move j into the hole when its home does not lie cyclically in (hole, j].
      bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].key = kFree;
    --size_;
    return true;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key != kFree) f(s.key, s.value);
  }

 private:
  struct Slot {
    std::uint32_t key = kFree;
    std::uint32_t value = 0;
  };

  static std::size_t spread(std::uint32_t key) {
    std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 29);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key == kFree) continue;
      std::size_t i = spread(s.key) & mask;
      while (slots_[i].key != kFree) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// A map from u32 keys to lists of u32, kept as one vector of lists addressed through a
// U32Map, so that looking a list up costs one probe and a list grows by amortised appends.
class U32ListMap {
 public:
  const std::vector<std::uint32_t>* find(std::uint32_t key) const {
    const std::uint32_t* slot = slots_.find(key);
    return slot ? &lists_[*slot] : nullptr;
  }
  std::vector<std::uint32_t>* find(std::uint32_t key) {
    std::uint32_t* slot = slots_.find(key);
    return slot ? &lists_[*slot] : nullptr;
  }
  std::vector<std::uint32_t>& get_or_create(std::uint32_t key) {
    std::uint32_t& slot = slots_.get_or_insert(key, static_cast<std::uint32_t>(lists_.size()));
    if (slot == lists_.size()) lists_.emplace_back();
    return lists_[slot];
  }
  std::size_t size() const { return lists_.size(); }

 private:
  U32Map slots_;
  std::vector<std::vector<std::uint32_t>> lists_;
};

}  // namespace kavro::index
