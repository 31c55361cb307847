// KeyTable: the key names that the records of one list use, each with a small id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tt/limits.hpp"

namespace tt::detail {

/// The key names that the records of one list use, each with a small id given the first time
/// it is seen. Records keep the id, not the name.
class KeyTable {
  public:
    /// The most keys a table gives ids to (MAX_KEY_NAMES); a record drops a value under any
    /// further key.
    static constexpr std::size_t CAPACITY = MAX_KEY_NAMES;

    /// The key's id, or nothing when the table has never seen it.
    [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key) const noexcept;
    /// The key's id, given it if new; nothing once the table is full.
    std::optional<std::uint32_t> intern(std::string_view key);
    /// The key that `id` stands for.
    [[nodiscard]] std::string_view name(std::uint32_t id) const noexcept { return names_[id]; }
    /// True when the key that `id` stands for holds a text (see is_text_key()).
    [[nodiscard]] bool is_text(std::uint32_t id) const noexcept { return texts_[id] != 0; }

  private:
    // Records of one list bring the same few keys again and again: a small cache, indexed by
    // a cheap hash of the key and checked by comparing the name, answers most of them.
    static constexpr std::size_t CACHE_SIZE = 64;
    static std::size_t cache_slot(std::string_view key) noexcept;

    std::deque<std::string> storage_;  // the names; a deque never moves them
    std::vector<std::string_view> names_;
    std::vector<unsigned char> texts_;  // by id: 1 for a key that holds a text
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    mutable std::array<std::uint32_t, CACHE_SIZE> cache_{};  // an id + 1, or 0
};

}  // namespace tt::detail
