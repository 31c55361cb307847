// Lookup: how a lookup or a command names a channel, a user or a file.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt {

/// @addtogroup commands
/// @{

class Record;
class RecordValue;

/// Names a channel, user or file for a lookup or command: nothing, a record or event
/// (matched by its id key), a whole number (an id) or a text (a name, compared exactly).
/// A list names nothing. It refers to its argument and lives only for the call.
class Lookup {
  public:
    /// Nothing.
    ///@{
    Lookup() noexcept = default;
    Lookup(std::nullopt_t) noexcept {}
    ///@}
    /// A record or an event, matched by its id key.
    ///@{
    Lookup(const ParamMap& record) noexcept : kind_(Kind::record), record_(&record) {}
    Lookup(const Record& record) noexcept : kind_(Kind::record), cached_(&record) {}
    ///@}
    /// A value: a whole number is an id, a text a name; a list names nothing.
    Lookup(const ParamValue& value) noexcept;
    /// A value of a cached record; a list names nothing.
    Lookup(const RecordValue& value) noexcept;
    /// An id.
    template <std::integral I>
    requires(!std::same_as<I, bool>) Lookup(I id)
    noexcept : kind_(Kind::id), id_(static_cast<std::int64_t>(id)) {}
    /// A name, compared exactly.
    ///@{
    Lookup(std::string_view name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const std::string& name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const char* name) noexcept : kind_(Kind::name), name_(name) {}
    ///@}

    /// What the lookup names.
    enum class Kind { nothing, record, id, name, list };
    /// What the lookup names.
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// For a record: the lookup that its value under `key` makes (nothing when it lacks the
    /// key); for anything else, nothing.
    [[nodiscard]] Lookup under(std::string_view key) const noexcept;
    /// The id, for Kind::id.
    [[nodiscard]] std::int64_t id() const noexcept { return id_; }
    /// The name, for Kind::name.
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    /// The list, for Kind::list only.
    [[nodiscard]] const List& list() const noexcept { return *list_; }

    /// Empty: nothing, zero, the empty text, an empty list or an empty record.
    [[nodiscard]] bool empty() const noexcept;

  private:
    Kind kind_ = Kind::nothing;
    const ParamMap* record_ = nullptr;  // a record: a ParamMap or a cached one
    const Record* cached_ = nullptr;
    const List* list_ = nullptr;
    std::int64_t id_ = 0;
    std::string_view name_;
};

/// Tag that asks a record lookup for the record's position instead of the record.
struct AsIndex {};
/// The AsIndex tag.
inline constexpr AsIndex as_index{};

/// @}

}  // namespace tt
