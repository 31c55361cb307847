// RecordList: an ordered list of cached records with indexes by id and by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tt/codec.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"

namespace tt {

/// Records in order of first appearance. Callers read it; the server's event handlers change
/// it. Finding the first record by a whole-number id or by an exact name costs the same at
/// any length.
class RecordList {
  public:
    using const_iterator = std::vector<Record>::const_iterator;

    /// Records found by whole-number `id_key` and by text `name_key`.
    RecordList(std::string id_key, std::string name_key);

    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] const Record& operator[](std::size_t i) const { return records_[i]; }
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
    // The effects of events on the list, from a ParamMap or from the line as received: merge
    // into the named record, or append the event as a new one; merge into the named record
    // only; remove it; remove one of its keys. An event without the id key changes nothing.
    template <class Event>
    void add_or_merge(const Event& event);
    template <class Event>
    void merge_found(const Event& event);
    template <class Event>
    void remove_found(const Event& event);
    template <class Event>
    void erase_key_found(const Event& event, std::string_view key);
    void append(const ParamMap& record);
    void remove(std::size_t i);

    // Position of the record that `event` names by its value under the id key.
    template <class Event>
    [[nodiscard]] std::optional<std::size_t> find_event(const Event& event) const;
    // Whether the event would change record i's id or name.
    template <class Event>
    [[nodiscard]] bool rekeys(std::size_t i, const Event& event) const;
    // Applies `change` to record i; when it `rekeys` the record, the indexes follow.
    template <class Change>
    void change(std::size_t i, bool rekeys, const Change& change);

    // The id (a whole number) and the name (a text) of record i, or nullptr.
    [[nodiscard]] const RecordValue* id_at(std::size_t i) const noexcept;
    [[nodiscard]] const RecordValue* name_at(std::size_t i) const noexcept;
    // The indexes map each id and name to the first position that holds it.
    void index(std::size_t i);
    void unindex(std::size_t i);

    // An open-addressing table from the hash of an id or a name to the first position that
    // holds it. Slots keep a position and 32 bits of the hash; the records at the positions
    // tell equal values from values whose hashes collide.
    class PositionIndex {
      public:
        // The position slot of the value whose hash is `hash` and that `holds` recognizes at
        // its position, or nullptr.
        template <class Holds>
        [[nodiscard]] std::uint32_t* find(std::uint64_t hash, const Holds& holds) const;
        // Position `position` holds the value: it takes the value's slot unless an earlier
        // position has it, or a new slot when the table lacks the value.
        template <class Holds>
        void claim(std::uint64_t hash, const Holds& holds, std::uint32_t position);
        static void erase(std::uint32_t* position) noexcept;
        // Every position after `removed` moves up by one.
        void close_gap(std::uint32_t removed) noexcept;

      private:
        static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
        static constexpr std::uint32_t ERASED = 0xFFFFFFFE;
        struct Slot {
            std::uint32_t position = EMPTY;
            std::uint32_t hash = 0;
        };
        void rehash(std::size_t capacity);

        mutable std::vector<Slot> slots_;  // a power of two, at most half of them in use
        std::size_t used_ = 0;             // slots that are not empty, erased ones included
    };

    std::shared_ptr<KeyTable> keys_ = std::make_shared<KeyTable>();
    std::vector<Record> records_;
    std::string id_key_;
    std::string name_key_;
    std::uint32_t id_key_id_;
    std::uint32_t name_key_id_;
    PositionIndex by_id_;
    PositionIndex by_name_;
};

}  // namespace tt
