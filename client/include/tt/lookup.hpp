// Lookup: how a lookup or a command names a channel, a user or a file.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt {

class Record;
class RecordValue;

/// Names a channel, user or file for a lookup or command: nothing, a record or event
/// (matched by its id key), a whole number (an id) or a text (a name, compared exactly).
/// A list names nothing. It refers to its argument and lives only for the call.
class Lookup {
  public:
    /// Nothing.
    Lookup() noexcept = default;
    Lookup(std::nullopt_t) noexcept {}
    Lookup(const ParamMap& record) noexcept : kind_(Kind::record), record_(&record) {}
    Lookup(const Record& record) noexcept : kind_(Kind::record), cached_(&record) {}
    Lookup(const ParamValue& value) noexcept;
    /// A value of a cached record; a list names nothing.
    Lookup(const RecordValue& value) noexcept;
    template <std::integral I>
    requires(!std::same_as<I, bool>) Lookup(I id)
    noexcept : kind_(Kind::id), id_(static_cast<std::int64_t>(id)) {}
    Lookup(std::string_view name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const std::string& name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const char* name) noexcept : kind_(Kind::name), name_(name) {}

    enum class Kind { nothing, record, id, name, list };
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// For a record: the lookup that its value under `key` makes (nothing when it lacks the
    /// key); for anything else, nothing.
    [[nodiscard]] Lookup under(std::string_view key) const noexcept;
    [[nodiscard]] std::int64_t id() const noexcept { return id_; }
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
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
inline constexpr AsIndex as_index{};

}  // namespace tt
