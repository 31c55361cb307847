// RecordList: an ordered list of cached records with indexes by id and by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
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

/// @addtogroup views
/// @{

namespace detail {
class Cache;
class KeyTable;
}  // namespace detail

/// Records in order of first appearance. Callers read it; the server's event handlers change
/// it. Finding the first record by a whole-number id or by an exact name, and removing one,
/// cost the same at any length.
///
/// A removed record leaves its slot empty rather than moving the records after it; the slots
/// are packed once most of them are empty. Positions count the records that remain, as in a
/// list that shifted, and a tree of the empty slots turns slots into positions and back.
class RecordList {
  public:
    /// Walks the records in order, passing over the empty slots.
    class const_iterator {
      public:
        /// A forward iterator's types and operations.
        ///@{
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;

        const_iterator() = default;
        reference operator*() const { return list_->records_[slot_]; }
        pointer operator->() const { return &list_->records_[slot_]; }
        const_iterator& operator++() {
            slot_ = list_->next_held(slot_ + 1);
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.slot_ == b.slot_;
        }
        ///@}

      private:
        friend class RecordList;
        const_iterator(const RecordList* list, std::size_t slot) : list_(list), slot_(slot) {}
        const RecordList* list_ = nullptr;
        std::size_t slot_ = 0;
    };

    /// Records found by whole-number `id_key` and by text `name_key`.
    RecordList(std::string id_key, std::string name_key);

    /// The number of records.
    ///@{
    [[nodiscard]] std::size_t size() const noexcept { return records_.size() - empty_slots_; }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    ///@}
    /// The record at position `i` (below size()).
    [[nodiscard]] const Record& operator[](std::size_t i) const { return records_[slot_of(i)]; }
    /// The records, in order.
    ///@{
    [[nodiscard]] const_iterator begin() const noexcept { return {this, next_held(0)}; }
    [[nodiscard]] const_iterator end() const noexcept { return {this, records_.size()}; }
    ///@}
    /// The keys that ids and names are found by.
    ///@{
    [[nodiscard]] const std::string& id_key() const noexcept { return id_key_; }
    [[nodiscard]] const std::string& name_key() const noexcept { return name_key_; }
    ///@}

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
    friend class detail::Cache;
    static constexpr std::uint32_t NONE = 0xFFFFFFFF;

    // What a change kept of an event: the record (a new one is left out once the list holds
    // its most), and every key (a record takes no key beyond its most, nor one that the full
    // key table has no id for).
    struct Kept {
        bool record = true;
        bool keys = true;
    };

    // The effects of events on the list, from a ParamMap or from the line as received: merge
    // into the named record, or append the event as a new one while the list holds fewer than
    // `most_records`; merge into the named record only; remove it; remove one of its keys. No
    // record takes more than `most_keys` keys. An event without the id key changes nothing.
    template <class Event>
    Kept add_or_merge(const Event& event, std::size_t most_records, std::size_t most_keys);
    template <class Event>
    Kept merge_found(const Event& event, std::size_t most_keys);
    // Merges the event into the record in `slot`.
    template <class Event>
    Kept merge_at(std::size_t slot, const Event& event, std::size_t most_keys);
    template <class Event>
    void remove_found(const Event& event);
    template <class Event>
    void erase_key_found(const Event& event, std::string_view key);
    Kept append(const ParamMap& record, std::size_t most_records, std::size_t most_keys);
    void push_back(Record record);
    // Empties the slot and packs the slots once most of them are empty.
    void remove_slot(std::size_t slot);

    // The first record's slot by id, by name, by what a lookup names and by what an event
    // names under the id key; NONE when nothing matches.
    [[nodiscard]] std::uint32_t slot_of_id(std::int64_t id) const;
    [[nodiscard]] std::uint32_t slot_of_name(std::string_view name) const;
    [[nodiscard]] std::uint32_t find_slot(const Lookup& id) const;
    // The first record that `id` names, or nullptr.
    [[nodiscard]] const Record* find_record(const Lookup& id) const {
        const auto slot = find_slot(id);
        return slot != NONE ? &records_[slot] : nullptr;
    }
    template <class Event>
    [[nodiscard]] std::uint32_t find_event(const Event& event) const;
    // Whether the event would change the id or name of the record in `slot`.
    template <class Event>
    [[nodiscard]] bool rekeys(std::size_t slot, const Event& event) const;
    // Applies `change` to the record in `slot`; when it `rekeys` the record, the indexes follow.
    template <class Change>
    void change(std::size_t slot, bool rekeys, const Change& change);

    // The id (a whole number) and the name (a text) of the record in `slot`, or nullptr.
    [[nodiscard]] const RecordValue* id_at(std::size_t slot) const noexcept;
    [[nodiscard]] const RecordValue* name_at(std::size_t slot) const noexcept;
    // Enters the record's id and name into the indexes, or takes them out.
    void index(std::size_t slot);
    void unindex(std::size_t slot);

    // Slots and positions: a position counts the held slots before it.
    [[nodiscard]] bool held(std::size_t slot) const noexcept {
        return records_[slot].keys_ != nullptr;  // an emptied slot keeps a default record
    }
    [[nodiscard]] std::size_t next_held(std::size_t slot) const noexcept;
    [[nodiscard]] std::size_t position_of(std::size_t slot) const noexcept;
    [[nodiscard]] std::size_t slot_of(std::size_t position) const noexcept;
    // Empty slots among the first `count`.
    [[nodiscard]] std::size_t empty_before(std::size_t count) const noexcept;
    // Moves the held records to the front in order, and the indexes with them.
    void pack();

    // An open-addressing table from the hash of an id or a name to the slots that hold it,
    // one entry per slot. Entries keep a slot and 32 bits of the hash; the records in the
    // slots tell equal values from values whose hashes collide.
    class SlotIndex {
      public:
        // The least slot that holds the value whose hash is `hash`, as `holds` recognizes it
        // at a slot; NONE when no slot does.
        template <class Holds>
        [[nodiscard]] std::uint32_t first(std::uint64_t hash, const Holds& holds) const;
        void insert(std::uint64_t hash, std::uint32_t slot);
        void erase(std::uint64_t hash, std::uint32_t slot) noexcept;
        // Every slot s becomes moved[s].
        void renumber(const std::vector<std::uint32_t>& moved) noexcept;

      private:
        static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
        static constexpr std::uint32_t ERASED = 0xFFFFFFFE;
        struct Entry {
            std::uint32_t slot = EMPTY;
            std::uint32_t hash = 0;
        };
        void rehash(std::size_t capacity);

        std::vector<Entry> entries_;  // a power of two, at most half of them in use
        std::size_t used_ = 0;        // entries that are not empty, erased ones included
    };

    std::shared_ptr<detail::KeyTable> keys_;
    std::vector<Record> records_;  // by slot; an emptied slot keeps a default record
    // A Fenwick tree over the slots: entry k - 1 counts the emptied slots among the lowest
    // bit of k slots that end with slot k - 1.
    std::vector<std::uint32_t> empty_tree_;
    std::size_t empty_slots_ = 0;
    std::string id_key_;
    std::string name_key_;
    std::uint32_t id_key_id_;
    std::uint32_t name_key_id_;
    SlotIndex by_id_;
    SlotIndex by_name_;
};

/// @}

}  // namespace tt
