// ParamValue and ParamMap: the parameters of one protocol line.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tt {

/// @addtogroup codec
/// @{

class ParamWriter;

/// The types that make a whole-number ParamValue: every integer type but bool.
template <class T>
concept WholeNumber = std::integral<T> && !std::same_as<T, bool>;

/// One item of a list value: a whole number or a text.
using ListItem = std::variant<std::int64_t, std::string>;

/// A list value: whole numbers and texts, in order; lists do not nest.
using List = std::vector<ListItem>;

/// Exactly one of a signed 64-bit whole number, a text (UTF-8, wire form) or a list.
/// Values of different kinds never compare equal: the number 5 is not the text "5".
class ParamValue {
  public:
    /// The whole number 0.
    ParamValue() noexcept = default;
    /// A whole number.
    template <WholeNumber I>
    ParamValue(I number) noexcept : value_(static_cast<std::int64_t>(number)) {}
    /// A text, in wire form.
    ///@{
    ParamValue(std::string text) noexcept : value_(std::move(text)) {}
    ParamValue(std::string_view text) : value_(std::string(text)) {}
    ParamValue(const char* text) : value_(std::string(text)) {}
    ///@}
    /// A list.
    ///@{
    ParamValue(List list) noexcept : value_(std::move(list)) {}
    ParamValue(std::initializer_list<ListItem> items) : value_(List(items)) {}
    ///@}

    /// Whether the value is a whole number, a text or a list.
    ///@{
    [[nodiscard]] bool is_int() const noexcept { return value_.index() == 0; }
    [[nodiscard]] bool is_text() const noexcept { return value_.index() == 1; }
    [[nodiscard]] bool is_list() const noexcept { return value_.index() == 2; }
    ///@}

    /// The value of its kind; calling the accessor of another kind throws std::bad_variant_access.
    ///@{
    [[nodiscard]] std::int64_t as_int() const { return std::get<0>(value_); }
    [[nodiscard]] const std::string& as_text() const { return std::get<1>(value_); }
    [[nodiscard]] const List& as_list() const { return std::get<2>(value_); }
    ///@}

    /// Pointer access that answers nullptr for another kind.
    ///@{
    [[nodiscard]] const std::int64_t* if_int() const noexcept { return std::get_if<0>(&value_); }
    [[nodiscard]] const std::string* if_text() const noexcept { return std::get_if<1>(&value_); }
    [[nodiscard]] const List* if_list() const noexcept { return std::get_if<2>(&value_); }
    ///@}

    /// Empty: zero, the empty text or the empty list.
    [[nodiscard]] bool empty() const noexcept;

    /// The plain text form: a whole number in decimal, a text unchanged, a list as on the wire.
    [[nodiscard]] std::string str() const;

    /// The underlying variant, for std::visit.
    [[nodiscard]] const std::variant<std::int64_t, std::string, List>& variant() const noexcept {
        return value_;
    }

    /// Equal when of the same kind and value.
    friend bool operator==(const ParamValue&, const ParamValue&) = default;

  private:
    // The parser writes values in place, into the storage of a value that a map keeps.
    friend class ParamWriter;

    std::variant<std::int64_t, std::string, List> value_;
};

/// Keys mapped to values, in the order in which each key was first inserted.
/// Records are small, so this is a flat vector searched from the front. A map that is cleared
/// and filled again (as the event loop does with the parameters of each line) keeps the storage
/// of its entries, so that lines of the same shape take no allocation.
class ParamMap {
  public:
    /// One key and its value.
    using Entry = std::pair<std::string, ParamValue>;
    /// Walks the entries in order.
    using const_iterator = std::vector<Entry>::const_iterator;

    ParamMap() = default;
    /// The entries in their order; a key that stands twice keeps its first place and last value.
    ParamMap(std::initializer_list<Entry> entries);
    /// A copy holds the entries alone, not the storage kept for reuse.
    ParamMap(const ParamMap& other);
    /// A copy with room for `room` more entries, so that they come without a reallocation.
    ParamMap(const ParamMap& other, std::size_t room);
    /// Holds the entries of `other` alone, as the copy does.
    ParamMap& operator=(const ParamMap& other);
    /// Takes the entries and the storage of `other`, which is left empty.
    ///@{
    ParamMap(ParamMap&& other) noexcept
        : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {}
    ParamMap& operator=(ParamMap&& other) noexcept {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ///@}
    ~ParamMap() = default;

    /// Assignment: a present key takes the new value in its place, a new key is appended.
    ParamValue& set(std::string_view key, ParamValue value);

    /// The key's value, or nullptr when the key is absent.
    ///@{
    [[nodiscard]] const ParamValue* find(std::string_view key) const noexcept;
    [[nodiscard]] ParamValue* find(std::string_view key) noexcept;
    ///@}
    /// The same, for a caller that asks for one key again and again: the entry at `hint` is
    /// tried first, and `hint` is left at the entry where the key was found.
    [[nodiscard]] const ParamValue* find(std::string_view key, std::size_t& hint) const noexcept;

    /// The key's value; throws MissingKeyError when the key is absent.
    [[nodiscard]] const ParamValue& at(std::string_view key) const;

    /// The whole number under `key`; nothing when the key is absent or holds a text or a list.
    [[nodiscard]] std::optional<std::int64_t> get_int(std::string_view key) const noexcept;

    /// True when the map has `key`.
    [[nodiscard]] bool contains(std::string_view key) const noexcept {
        return find(key) != nullptr;
    }

    /// Removes the key; answers whether it was present.
    bool erase(std::string_view key);

    /// Assigns every entry of `other`, in its order: present keys keep their place.
    void merge(const ParamMap& other);

    /// The number of entries.
    ///@{
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    ///@}
    /// Removes every entry; their storage is kept for the next entries.
    void clear() noexcept { size_ = 0; }
    /// Makes room for `n` entries.
    void reserve(std::size_t n) { entries_.reserve(n); }
    /// The entries, in order.
    ///@{
    [[nodiscard]] const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept {
        return entries_.begin() + static_cast<std::ptrdiff_t>(size_);
    }
    ///@}

    /// Equal when both hold the same keys with equal values, in any order.
    friend bool operator==(const ParamMap& a, const ParamMap& b) noexcept;

  private:
    // The parser appends keys that it knows to be new without a search.
    friend class ParamWriter;

    // A new entry at the end, made of kept storage where there is some; its key and value are
    // the caller's to write.
    Entry& append_slot();

    std::vector<Entry> entries_;  // [0, size_) are the entries; the rest is storage for reuse
    std::size_t size_ = 0;
};

/// @}

}  // namespace tt
