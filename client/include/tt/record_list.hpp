// RecordList: an ordered list of cached records with indexes by id and by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tt/lookup.hpp"
#include "tt/param.hpp"

namespace tt {

/// Records in order of first appearance. Callers read it; the server's event handlers change
/// it. Finding the first record by a whole-number id or by an exact name costs the same at
/// any length.
class RecordList {
  public:
    using const_iterator = std::vector<ParamMap>::const_iterator;

    /// Records found by whole-number `id_key` and by text `name_key`.
    RecordList(std::string id_key, std::string name_key);

    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] const ParamMap& operator[](std::size_t i) const { return records_[i]; }
    [[nodiscard]] const_iterator begin() const noexcept { return records_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return records_.end(); }
    [[nodiscard]] const std::string& id_key() const noexcept { return id_key_; }
    [[nodiscard]] const std::string& name_key() const noexcept { return name_key_; }

    /// Position of the first record whose id key holds the whole number `id`.
    [[nodiscard]] std::optional<std::size_t> find_id(std::int64_t id) const;
    /// Position of the first record whose name key holds the text `name`.
    [[nodiscard]] std::optional<std::size_t> find_name(std::string_view name) const;
    /// Position of the first record that `id` names: a whole number by id, a text by name, a
    /// record by the value under its id key (an empty one names nothing); nothing else names
    /// a record.
    [[nodiscard]] std::optional<std::size_t> find(const Lookup& id) const;

  private:
    friend class ServerState;
    void append(ParamMap record);
    void merge_into(std::size_t i, const ParamMap& update);
    void erase_key(std::size_t i, std::string_view key);
    void remove(std::size_t i);

    // Position of the record that `event` names by its value under the id key.
    [[nodiscard]] std::optional<std::size_t> find_event(const ParamMap& event) const;
    // The effects of events on the list: merge into the named record, or append the event as
    // a new one; merge into the named record only; remove it; remove one of its keys. An event
    // without the id key changes nothing.
    void add_or_merge(const ParamMap& event);
    void merge_found(const ParamMap& event);
    void remove_found(const ParamMap& event);
    void erase_key_found(const ParamMap& event, std::string_view key);

    // The indexes map each id and name to the first position that holds it.
    void index(std::size_t i);
    void unindex(std::size_t i);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };

    std::vector<ParamMap> records_;
    std::string id_key_;
    std::string name_key_;
    std::unordered_map<std::int64_t, std::size_t> by_id_;
    std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> by_name_;
};

}  // namespace tt
