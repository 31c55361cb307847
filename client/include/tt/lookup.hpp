// Lookup: how a lookup or a command names a channel, a user or a file.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt {

/// Names a channel, user or file for a lookup or command: nothing, a record or event
/// (matched by its id key), a whole number (an id) or a text (a name, compared exactly).
/// A list names nothing. It refers to its argument and lives only for the call.
class Lookup {
  public:
    /// Nothing.
    Lookup() noexcept = default;
    Lookup(std::nullopt_t) noexcept {}
    Lookup(const ParamMap& record) noexcept : kind_(Kind::record), record_(&record) {}
    Lookup(const ParamValue& value) noexcept;
    template <std::integral I>
    requires(!std::same_as<I, bool>) Lookup(I id)
    noexcept : kind_(Kind::id), id_(static_cast<std::int64_t>(id)) {}
    Lookup(std::string_view name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const std::string& name) noexcept : kind_(Kind::name), name_(name) {}
    Lookup(const char* name) noexcept : kind_(Kind::name), name_(name) {}

    enum class Kind { nothing, record, id, name, list };
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const ParamMap& record() const noexcept { return *record_; }
    [[nodiscard]] std::int64_t id() const noexcept { return id_; }
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    [[nodiscard]] const List& list() const noexcept { return *list_; }

    /// Empty: nothing, zero, the empty text, an empty list or an empty record.
    [[nodiscard]] bool empty() const noexcept;

  private:
    Kind kind_ = Kind::nothing;
    const ParamMap* record_ = nullptr;
    const List* list_ = nullptr;
    std::int64_t id_ = 0;
    std::string_view name_;
};

/// Tag that asks a record lookup for the record's position instead of the record.
struct AsIndex {};
inline constexpr AsIndex as_index{};

}  // namespace tt
