#include "tt/record_list.hpp"

#include "state/key_table.hpp"
#include "state/record_editor.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace tt {
namespace {

// A record gets room for a key or two that later events add (a user's channel, a channel's
// topic), so that they come without a new allocation.
constexpr std::size_t SPARE_KEYS = 2;

// The id or name that an event's value under `key` makes.
Lookup lookup_of(const ParamMap& event, std::string_view key) {
    const auto* value = event.find(key);
    return value != nullptr ? Lookup(*value) : Lookup();
}

// The same for a line as received. A list names nothing, so it is not decoded.
Lookup lookup_of(const LineView& event, std::string_view key) {
    const auto* raw = event.find(key);
    if (raw == nullptr) return {};
    if (const auto number = LineView::decode_int(*raw)) return *number;
    if (const auto text = LineView::decode_text(*raw)) return *text;
    return {};
}

// Whether the event's value under `key` differs from the record's. A text that the record
// holds is compared as a text, however the event wrote it.
bool differs(const RecordValue* present, const ParamMap& event, std::string_view key) {
    const auto* value = event.find(key);
    if (value == nullptr) return false;
    if (present == nullptr) return true;
    if (const auto* number = value->if_int(); number != nullptr && present->is_text()) {
        return present->as_text() != std::to_string(*number);
    }
    return !(*present == *value);
}

bool differs(const RecordValue* present, const LineView& event, std::string_view key) {
    const auto* raw = event.find(key);
    if (raw == nullptr) return false;
    if (present == nullptr) return true;
    if (present->is_text()) {
        const auto text = LineView::decode_text(*raw);
        return !text || present->as_text() != *text;
    }
    if (const auto number = LineView::decode_int(*raw)) {
        return !present->is_int() || present->as_int() != *number;
    }
    if (const auto text = LineView::decode_text(*raw)) {
        return !present->is_text() || present->as_text() != *text;
    }
    return !(*present == LineView::decode(*raw));
}

// The keys by which a list finds its records.
struct ListKeys {
    std::string_view id;
    std::string_view name;
};

// How many of the list's keys the event brings that the record lacks.
template <class Event>
std::size_t keys_due(const Record& record, const Event& event, ListKeys list) {
    std::size_t due = 0;
    for (const auto key : {list.id, list.name}) {
        if (event.contains(key) && !record.contains(key)) ++due;
    }
    return due;
}

bool put(Record& record, std::string_view key, const ParamValue& value) {
    return detail::RecordEditor::set(record, key, value);
}

// A value as received, not yet decoded.
bool put(Record& record, std::string_view key, std::string_view raw) {
    return detail::RecordEditor::set_raw(record, key, raw);
}

// Writes every parameter of the event into `record`, but no new key once the record holds
// `most` keys; answers whether every one went in. Room is kept for the list's keys that the
// event brings, wherever they stand in it: a record without them could not be found, updated
// or taken out.
template <class Event, class Set>
bool write_within(Record& record, const Event& event, std::size_t count, std::size_t most,
                  ListKeys list, const Set& each) {
    bool all = true;
    const bool fits = record.size() + count <= most;
    std::size_t due = fits ? 0 : keys_due(record, event, list);
    each([&](std::string_view key, const auto& value) {
        const bool present = record.contains(key);
        const bool list_key = !present && (key == list.id || key == list.name);
        if (!fits && !present && record.size() + (list_key ? 0 : due) >= most) {
            all = false;
            return;
        }
        if (list_key && due != 0) --due;
        all &= put(record, key, value);
    });
    return all;
}

bool write(Record& record, const ParamMap& event, std::size_t most, ListKeys list) {
    return write_within(record, event, event.size(), most, list, [&](const auto& set) {
        for (const auto& [key, value] : event) {
            set(key, value);
        }
    });
}

bool write(Record& record, const LineView& event, std::size_t most, ListKeys list) {
    return write_within(record, event, event.fields().size(), most, list, [&](const auto& set) {
        for (const auto& field : event.fields()) {
            set(field.key, std::string_view(field.raw));
        }
    });
}

// Room for a new record of the event: its keys and an upper bound of its text.
std::pair<std::size_t, std::size_t> room_for(const ParamMap& event) {
    std::size_t bytes = 0;
    for (const auto& entry : event) {
        if (const auto* text = entry.second.if_text()) bytes += text->size();
        if (entry.second.is_list()) bytes += entry.second.str().size();
    }
    return {event.size(), bytes};
}

std::pair<std::size_t, std::size_t> room_for(const LineView& event) {
    std::size_t bytes = 0;
    for (const auto& field : event.fields()) {
        bytes += field.raw.size();
    }
    return {event.fields().size(), bytes};
}

// ---- the indexes ----

std::uint64_t hash_id(std::int64_t id) noexcept {
    // Ids are small consecutive numbers: mixed, so that they spread over the slots.
    auto x = static_cast<std::uint64_t>(id);
    x ^= x >> 33U;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33U;
    return x;
}

std::uint64_t hash_name(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
}

}  // namespace

template <class Holds>
std::uint32_t RecordList::SlotIndex::first(std::uint64_t hash, const Holds& holds) const {
    // A value held by several records has an entry for each: the whole run is looked at.
    std::uint32_t found = NONE;
    if (entries_.empty()) return found;
    const auto mask = entries_.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t i = short_hash & mask;; i = (i + 1) & mask) {
        const Entry& entry = entries_[i];
        if (entry.slot == EMPTY) return found;
        if (entry.slot < ERASED && entry.slot < found && entry.hash == short_hash &&
            holds(entry.slot)) {
            found = entry.slot;
        }
    }
}

void RecordList::SlotIndex::insert(std::uint64_t hash, std::uint32_t slot) {
    constexpr std::size_t FIRST_CAPACITY = 16;
    if (2 * (used_ + 1) > entries_.size()) {
        rehash(std::max(FIRST_CAPACITY, entries_.size() * 2));
    }
    const auto mask = entries_.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    std::size_t i = short_hash & mask;
    while (entries_[i].slot < ERASED) {
        i = (i + 1) & mask;
    }
    if (entries_[i].slot == EMPTY) ++used_;
    entries_[i] = {slot, short_hash};
}

void RecordList::SlotIndex::erase(std::uint64_t hash, std::uint32_t slot) noexcept {
    const auto mask = entries_.size() - 1;
    const auto short_hash = static_cast<std::uint32_t>(hash);
    for (std::size_t i = short_hash & mask; entries_[i].slot != EMPTY; i = (i + 1) & mask) {
        if (entries_[i].slot == slot) {
            entries_[i].slot = ERASED;
            return;
        }
    }
}

void RecordList::SlotIndex::renumber(const std::vector<std::uint32_t>& moved) noexcept {
    for (auto& entry : entries_) {
        if (entry.slot < ERASED) entry.slot = moved[entry.slot];
    }
}

void RecordList::SlotIndex::rehash(std::size_t capacity) {
    // Erased entries are left behind; a table mostly of them is rebuilt at the size it has.
    std::size_t live = 0;
    for (const auto& entry : entries_) {
        live += entry.slot < ERASED ? 1 : 0;
    }
    while (capacity > 16 && 4 * (live + 1) <= capacity) {
        capacity /= 2;
    }
    std::vector<Entry> old(capacity);
    old.swap(entries_);
    used_ = 0;
    const auto mask = capacity - 1;
    for (const auto& entry : old) {
        if (entry.slot >= ERASED) continue;
        std::size_t i = entry.hash & mask;
        while (entries_[i].slot != EMPTY) {
            i = (i + 1) & mask;
        }
        entries_[i] = entry;
        ++used_;
    }
}

// ---- slots and positions ----

namespace {

std::size_t lowest_bit(std::size_t k) noexcept {
    return k & (~k + 1);
}

}  // namespace

std::size_t RecordList::next_held(std::size_t slot) const noexcept {
    if (empty_slots_ == 0) return std::min(slot, records_.size());
    while (slot < records_.size() && !held(slot)) {
        ++slot;
    }
    return slot;
}

std::size_t RecordList::empty_before(std::size_t count) const noexcept {
    std::size_t empty = 0;
    for (std::size_t k = count; k > 0; k -= lowest_bit(k)) {
        empty += empty_tree_[k - 1];
    }
    return empty;
}

std::size_t RecordList::position_of(std::size_t slot) const noexcept {
    return empty_slots_ == 0 ? slot : slot - empty_before(slot);
}

std::size_t RecordList::slot_of(std::size_t position) const noexcept {
    if (empty_slots_ == 0) return position;
    // Down the tree: the largest run of slots from the front that holds at most `position`
    // records, whose next slot is then the wanted one.
    std::size_t slot = 0;
    std::size_t step = std::bit_floor(records_.size());
    for (; step > 0; step /= 2) {
        const std::size_t next = slot + step;
        if (next > records_.size()) continue;
        const std::size_t held_in_step = step - empty_tree_[next - 1];
        if (held_in_step <= position) {
            slot = next;
            position -= held_in_step;
        }
    }
    return next_held(slot);
}

void RecordList::pack() {
    std::vector<std::uint32_t> moved(records_.size(), NONE);
    std::size_t to = 0;
    for (std::size_t from = 0; from < records_.size(); ++from) {
        if (!held(from)) continue;
        moved[from] = static_cast<std::uint32_t>(to);
        if (to != from) records_[to] = std::move(records_[from]);
        ++to;
    }
    records_.resize(to);
    empty_tree_.assign(to, 0);
    empty_slots_ = 0;
    by_id_.renumber(moved);
    by_name_.renumber(moved);
}

// ---- the list ----

RecordList::RecordList(std::string id_key, std::string name_key)
    : keys_(std::make_shared<detail::KeyTable>()),
      id_key_(std::move(id_key)),
      name_key_(std::move(name_key)),
      id_key_id_(*keys_->intern(id_key_)),
      name_key_id_(*keys_->intern(name_key_)) {}

const RecordValue* RecordList::id_at(std::size_t slot) const noexcept {
    const auto* value = records_[slot].find_id(id_key_id_);
    return value != nullptr && value->is_int() ? value : nullptr;
}

const RecordValue* RecordList::name_at(std::size_t slot) const noexcept {
    const auto* value = records_[slot].find_id(name_key_id_);
    return value != nullptr && value->is_text() ? value : nullptr;
}

std::uint32_t RecordList::slot_of_id(std::int64_t id) const {
    return by_id_.first(hash_id(id), [this, id](std::uint32_t slot) {
        const auto* value = id_at(slot);
        return value != nullptr && value->as_int() == id;
    });
}

std::uint32_t RecordList::slot_of_name(std::string_view name) const {
    return by_name_.first(hash_name(name), [this, name](std::uint32_t slot) {
        const auto* value = name_at(slot);
        return value != nullptr && value->as_text() == name;
    });
}

std::uint32_t RecordList::find_slot(const Lookup& id) const {
    switch (id.kind()) {
        case Lookup::Kind::id:
            return slot_of_id(id.id());
        case Lookup::Kind::name:
            return slot_of_name(id.name());
        case Lookup::Kind::record: {
            const Lookup value = id.under(id_key_);
            if (value.empty()) return NONE;
            return find_slot(value);
        }
        default:
            return NONE;
    }
}

std::optional<std::size_t> RecordList::find_id(std::int64_t id) const {
    const auto slot = slot_of_id(id);
    if (slot == NONE) return std::nullopt;
    return position_of(slot);
}

std::optional<std::size_t> RecordList::find_name(std::string_view name) const {
    const auto slot = slot_of_name(name);
    if (slot == NONE) return std::nullopt;
    return position_of(slot);
}

std::optional<std::size_t> RecordList::find(const Lookup& id) const {
    const auto slot = find_slot(id);
    if (slot == NONE) return std::nullopt;
    return position_of(slot);
}

template <class Event>
std::uint32_t RecordList::find_event(const Event& event) const {
    return find_slot(lookup_of(event, id_key_));
}

template <class Event>
bool RecordList::rekeys(std::size_t slot, const Event& event) const {
    const Record& record = records_[slot];
    return differs(record.find_id(id_key_id_), event, id_key_) ||
           differs(record.find_id(name_key_id_), event, name_key_);
}

template <class Event>
RecordList::Kept RecordList::add_or_merge(const Event& event, std::size_t most_records,
                                          std::size_t most_keys) {
    if (!event.contains(id_key_)) return {};
    if (const auto slot = find_event(event); slot != NONE) return merge_at(slot, event, most_keys);
    if (size() >= most_records) return {.record = false};
    Record record(keys_);
    const auto [fields, bytes] = room_for(event);
    record.reserve(std::min(fields, most_keys) + SPARE_KEYS, bytes);
    const Kept kept{.keys = write(record, event, most_keys, {id_key_, name_key_})};
    push_back(std::move(record));
    return kept;
}

template <class Event>
RecordList::Kept RecordList::merge_found(const Event& event, std::size_t most_keys) {
    if (const auto slot = find_event(event); slot != NONE) return merge_at(slot, event, most_keys);
    return {};
}

template <class Event>
RecordList::Kept RecordList::merge_at(std::size_t slot, const Event& event, std::size_t most_keys) {
    Kept kept;
    change(slot, rekeys(slot, event), [&](Record& record) {
        kept.keys = write(record, event, most_keys, {id_key_, name_key_});
    });
    return kept;
}

template <class Event>
void RecordList::remove_found(const Event& event) {
    if (const auto slot = find_event(event); slot != NONE) remove_slot(slot);
}

template <class Event>
void RecordList::erase_key_found(const Event& event, std::string_view key) {
    if (const auto slot = find_event(event); slot != NONE) {
        const bool rekeys = (key == id_key_ || key == name_key_) && records_[slot].contains(key);
        change(slot, rekeys, [key](Record& record) { record.erase(key); });
    }
}

template <class Change>
void RecordList::change(std::size_t slot, bool rekeys, const Change& change) {
    // Most changes keep the record's id and name: only a change of one touches the indexes.
    if (rekeys) unindex(slot);
    change(records_[slot]);
    if (rekeys) index(slot);
}

void RecordList::index(std::size_t slot) {
    const auto entry = static_cast<std::uint32_t>(slot);
    if (const auto* id = id_at(slot)) by_id_.insert(hash_id(id->as_int()), entry);
    if (const auto* name = name_at(slot)) by_name_.insert(hash_name(name->as_text()), entry);
}

void RecordList::unindex(std::size_t slot) {
    const auto entry = static_cast<std::uint32_t>(slot);
    if (const auto* id = id_at(slot)) by_id_.erase(hash_id(id->as_int()), entry);
    if (const auto* name = name_at(slot)) by_name_.erase(hash_name(name->as_text()), entry);
}

void RecordList::push_back(Record record) {
    const std::size_t slot = records_.size();
    records_.push_back(std::move(record));
    // The new tree entry counts the emptied slots of its run, which ends with the new slot.
    const std::size_t k = slot + 1;
    empty_tree_.push_back(
        empty_slots_ == 0
            ? 0
            : static_cast<std::uint32_t>(empty_before(slot) - empty_before(k - lowest_bit(k))));
    index(slot);
}

RecordList::Kept RecordList::append(const ParamMap& record, std::size_t most_records,
                                    std::size_t most_keys) {
    if (size() >= most_records) return {.record = false};
    Record added(keys_);
    const auto [fields, bytes] = room_for(record);
    added.reserve(std::min(fields, most_keys), bytes);
    const Kept kept{.keys = write(added, record, most_keys, {id_key_, name_key_})};
    push_back(std::move(added));
    return kept;
}

void RecordList::remove_slot(std::size_t slot) {
    unindex(slot);
    records_[slot] = Record();
    for (std::size_t k = slot + 1; k <= records_.size(); k += lowest_bit(k)) {
        ++empty_tree_[k - 1];
    }
    ++empty_slots_;
    // Packing costs a pass over the slots, paid for by the removals that emptied half of them.
    if (2 * empty_slots_ > records_.size()) pack();
}

template RecordList::Kept RecordList::add_or_merge(const ParamMap&, std::size_t, std::size_t);
template RecordList::Kept RecordList::add_or_merge(const LineView&, std::size_t, std::size_t);
template RecordList::Kept RecordList::merge_found(const ParamMap&, std::size_t);
template RecordList::Kept RecordList::merge_found(const LineView&, std::size_t);
template void RecordList::remove_found(const ParamMap&);
template void RecordList::remove_found(const LineView&);
template void RecordList::erase_key_found(const ParamMap&, std::string_view);
template void RecordList::erase_key_found(const LineView&, std::string_view);

}  // namespace tt
