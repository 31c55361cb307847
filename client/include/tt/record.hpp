// Record: one cached channel, user or file, kept compact: keys as small ids, whole numbers in
// place, texts in one buffer per record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tt/limits.hpp"
#include "tt/param.hpp"

namespace tt {

/// @addtogroup views
/// @{

namespace detail {
class KeyTable;
struct RecordEditor;
}  // namespace detail

/// A value of a cached record, read as a ParamValue is: a whole number, a text in wire form
/// (a slice of the record's buffer) or a list (decoded when asked for). A value stays valid
/// until its record changes.
class RecordValue {
  public:
    /// Whether the value is a whole number, a text or a list.
    ///@{
    [[nodiscard]] bool is_int() const noexcept { return kind() == NUMBER; }
    [[nodiscard]] bool is_text() const noexcept { return kind() == TEXT; }
    [[nodiscard]] bool is_list() const noexcept { return kind() == LIST || kind() == ITEMS; }
    ///@}

    /// The value of its kind; the accessor of another kind throws std::bad_variant_access.
    ///@{
    [[nodiscard]] std::int64_t as_int() const;
    [[nodiscard]] std::string_view as_text() const;
    [[nodiscard]] List as_list() const;
    ///@}

    /// Access that answers nothing for another kind.
    ///@{
    [[nodiscard]] const std::int64_t* if_int() const noexcept {
        return is_int() ? &number_ : nullptr;
    }
    [[nodiscard]] std::optional<std::string_view> if_text() const noexcept {
        if (!is_text()) return std::nullopt;
        return bytes();
    }
    ///@}

    /// Empty: zero, the empty text or the empty list.
    [[nodiscard]] bool empty() const;
    /// The plain text form, as ParamValue::str() gives it.
    [[nodiscard]] std::string str() const;
    /// The same value as a ParamValue.
    [[nodiscard]] ParamValue value() const;

    /// Equal when of the same kind and value, as ParamValue compares.
    ///@{
    friend bool operator==(const RecordValue& a, const RecordValue& b);
    friend bool operator==(const RecordValue& a, const ParamValue& b);
    ///@}

  private:
    friend class Record;
    static constexpr std::uint32_t NUMBER = 0;
    static constexpr std::uint32_t TEXT = 1;
    static constexpr std::uint32_t LIST = 2;   // the list's text as on the wire
    static constexpr std::uint32_t ITEMS = 3;  // a list's items, each a tag byte and its bytes

    [[nodiscard]] std::string_view bytes() const noexcept { return {text_, size_}; }

    [[nodiscard]] std::uint32_t key() const noexcept { return tag_ & KEY_MASK; }
    [[nodiscard]] std::uint32_t kind() const noexcept { return tag_ >> KIND_SHIFT; }
    void tag(std::uint32_t key, std::uint32_t kind) noexcept { tag_ = key | kind << KIND_SHIFT; }
    void kind(std::uint32_t kind) noexcept { tag(key(), kind); }

    static constexpr std::uint32_t KIND_SHIFT = 24;
    static constexpr std::uint32_t KEY_MASK = (1U << KIND_SHIFT) - 1;

    union {
        std::int64_t number_ = 0;
        const char* text_;
    };
    std::uint32_t size_ = 0;
    std::uint32_t tag_ = 0;  // the key's id in the low 24 bits, the kind above them
};

/// One cached record: keys and values in the order in which each key first came, read as a
/// ParamMap is (find, at, contains, iteration), in one allocation. Changes come from its list.
/// A record shares the key table of its list, so it and its copies belong to the list's thread;
/// to_params() gives a ParamMap of its own for another thread.
class Record {
  public:
    /// One entry, as iteration gives it.
    using Entry = std::pair<std::string_view, const RecordValue&>;

    /// Walks the entries in order; an entry is made as it is read.
    class const_iterator {
      public:
        /// A forward iterator's types and operations.
        ///@{
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Entry;

        const_iterator() = default;
        Entry operator*() const;
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
            return a.at_ == b.at_;
        }
        ///@}

      private:
        friend class Record;
        const_iterator(const Record* record, const RecordValue* at) : record_(record), at_(at) {}
        const Record* record_ = nullptr;
        const RecordValue* at_ = nullptr;
    };

    /// A record without keys, which finds nothing.
    Record() = default;
    /// A copy shares the key table; a moved-from record is empty.
    ///@{
    Record(const Record& other);
    Record& operator=(const Record& other);
    Record(Record&& other) noexcept;
    Record& operator=(Record&& other) noexcept;
    ///@}
    ~Record();

    /// The key's value, or nullptr when the key is absent.
    [[nodiscard]] const RecordValue* find(std::string_view key) const noexcept;
    /// The key's value; throws MissingKeyError when the key is absent.
    [[nodiscard]] const RecordValue& at(std::string_view key) const;
    /// The whole number under `key`; nothing when the key is absent or holds a text or a list.
    [[nodiscard]] std::optional<std::int64_t> get_int(std::string_view key) const noexcept;
    /// True when the record has `key`.
    [[nodiscard]] bool contains(std::string_view key) const noexcept {
        return find(key) != nullptr;
    }
    /// The number of keys.
    ///@{
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    ///@}
    /// The entries, in order.
    ///@{
    [[nodiscard]] const_iterator begin() const noexcept { return {this, fields()}; }
    [[nodiscard]] const_iterator end() const noexcept { return {this, fields() + size_}; }
    ///@}

    /// The same keys and values as a ParamMap, in the same order.
    [[nodiscard]] ParamMap to_params() const;

    /// Equal when both hold the same keys with equal values, in any order.
    ///@{
    friend bool operator==(const Record& a, const Record& b);
    friend bool operator==(const Record& a, const ParamMap& b);
    ///@}

  private:
    // Records change only through their list; tests and benchmarks reach the same calls
    // through RecordEditor (src/state/record_editor.hpp).
    friend class RecordList;
    friend struct detail::RecordEditor;

    // An empty record whose keys go into `keys`.
    explicit Record(std::shared_ptr<detail::KeyTable> keys) noexcept;

    // The bytes of the record's one allocation: its fields and its text.
    [[nodiscard]] std::size_t allocated() const noexcept {
        return capacity_ * sizeof(RecordValue) + text_capacity_;
    }
    // Assignment as ParamMap::set does it: a present key takes the new value in its place, a
    // new key is appended; a text key's value is a text however it came. False when the key
    // table is full and the key new to it: the value is then dropped.
    bool set(std::string_view key, const ParamValue& value);
    // The same with a value as it stands on the wire (a LineView's raw value).
    bool set_raw(std::string_view key, std::string_view raw);
    // Removes the key; answers whether it was present.
    bool erase(std::string_view key);
    // Room for `fields` more keys and `bytes` more text without a new allocation.
    void reserve(std::size_t fields, std::size_t bytes);

    [[nodiscard]] RecordValue* fields() const noexcept { return static_cast<RecordValue*>(block_); }
    [[nodiscard]] char* text() const noexcept {
        return static_cast<char*>(block_) + capacity_ * sizeof(RecordValue);
    }
    [[nodiscard]] RecordValue* find_id(std::uint32_t id) const noexcept;
    // The field for `key`, appended when new; nullptr when the key table is full.
    RecordValue* slot(std::string_view key);
    // Stores a whole number in `field`.
    static void store(RecordValue& field, std::int64_t number) noexcept;
    // Stores `bytes` as the text of `field`, in its old place when they fit there.
    void store(RecordValue*& field, std::string_view bytes, std::uint32_t kind);
    // Moves everything into a block of `capacity` fields and `text_capacity` bytes, leaving
    // out the text that no field uses any more.
    void rebuild(std::size_t capacity, std::size_t text_capacity);
    // A new block of `capacity` fields and `text_capacity` bytes holding copies of `count`
    // fields with their texts packed; `used` gets the bytes of text they take.
    static void* pack(const RecordValue* from, std::uint32_t count, std::size_t capacity,
                      std::size_t text_capacity, std::uint32_t& used);
    // The bytes of text that the fields use; dead text is not counted.
    [[nodiscard]] std::size_t live_text() const noexcept;

    std::shared_ptr<detail::KeyTable> keys_;
    void* block_ = nullptr;  // [capacity_ fields][text_capacity_ bytes of text]
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
    std::uint32_t text_size_ = 0;  // bytes of text in use, dead ones included
    std::uint32_t text_capacity_ = 0;
};

/// @}

}  // namespace tt
