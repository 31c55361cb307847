// User and Channel: typed, read-only views of the cached users and channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tt {

/// @addtogroup views
/// @{

class Record;
class ServerState;

/// A cached user. A view: it reads the record that the cache holds, and stays valid until the
/// next event changes the cache. Texts are in wire form (tt::from_wire() gives plain text); a
/// key that the server has not sent reads as empty or 0.
class User {
  public:
    /// A view of `record`, a user of `state`.
    User(const Record& record, const ServerState& state) noexcept
        : record_(&record), state_(&state) {}

    /// The user's id, nickname and account name.
    ///@{
    [[nodiscard]] std::int64_t id() const noexcept;
    [[nodiscard]] std::string_view nickname() const noexcept;
    [[nodiscard]] std::string_view username() const noexcept;
    ///@}
    /// The channel the user is in, when the server has told.
    [[nodiscard]] std::optional<std::int64_t> channel_id() const noexcept;
    /// The status that the user set: its mode and its message.
    ///@{
    [[nodiscard]] std::int64_t status_mode() const noexcept;
    [[nodiscard]] std::string_view status_message() const noexcept;
    ///@}
    /// USERTYPE_DEFAULT, USERTYPE_ADMIN, or another value the server sent.
    [[nodiscard]] std::int64_t user_type() const noexcept;
    /// What this client receives from the user (SUBSCRIBE_* bits, `sublocal`).
    [[nodiscard]] std::int64_t subscriptions() const noexcept;
    /// What the user receives from this client (SUBSCRIBE_* bits, `subpeer`).
    [[nodiscard]] std::int64_t peer_subscriptions() const noexcept;
    /// The record itself, with every key the server sent.
    [[nodiscard]] const Record& record() const noexcept { return *record_; }

  private:
    const Record* record_;
    const ServerState* state_;
};

/// A cached file of a channel, as User is a cached user.
class File {
  public:
    /// A view of `record`, a file of `state`.
    File(const Record& record, const ServerState& state) noexcept
        : record_(&record), state_(&state) {}
    /// The file's id.
    [[nodiscard]] std::int64_t id() const noexcept;
    /// The file's name, in wire form.
    [[nodiscard]] std::string_view name() const noexcept;
    /// Its size in bytes.
    [[nodiscard]] std::int64_t size() const noexcept;
    /// The account name of the user who uploaded it.
    [[nodiscard]] std::string_view owner() const noexcept;
    /// The channel that holds it.
    [[nodiscard]] std::int64_t channel_id() const noexcept;
    /// When it was uploaded, in seconds since 1970 as the server counts them; 0 when not told.
    [[nodiscard]] std::int64_t upload_time() const noexcept;
    /// The record itself, with every key the server sent.
    [[nodiscard]] const Record& record() const noexcept { return *record_; }

  private:
    const Record* record_;
    const ServerState* state_;
};

/// A cached channel, as User is a cached user.
class Channel {
  public:
    /// A view of `record`, a channel of `state`.
    Channel(const Record& record, const ServerState& state) noexcept
        : record_(&record), state_(&state) {}

    /// The channel's id.
    [[nodiscard]] std::int64_t id() const noexcept;
    /// The whole path: "/" for the root, "/Lobby/" below it.
    [[nodiscard]] std::string_view path() const noexcept;
    /// The last part of the path ("Lobby"); empty for the root.
    [[nodiscard]] std::string_view name() const noexcept;
    /// The channel's topic.
    [[nodiscard]] std::string_view topic() const noexcept;
    /// The channel above it; 0 for the root.
    [[nodiscard]] std::int64_t parent_id() const noexcept;
    /// A password is needed to join it.
    [[nodiscard]] bool has_password() const noexcept;
    /// CHANNEL_* bits.
    [[nodiscard]] std::int64_t type() const noexcept;
    /// How many users it holds at most.
    [[nodiscard]] std::int64_t max_users() const noexcept;
    /// The ids of its operators.
    [[nodiscard]] std::vector<std::int64_t> operators() const;
    /// The cached users in it, in the order of the cache.
    [[nodiscard]] std::vector<User> users() const;
    /// The cached files in it, in the order of the cache. The server lists a channel's files
    /// to those in it (on join) and to administrators.
    [[nodiscard]] std::vector<File> files() const;
    /// The record itself, with every key the server sent.
    [[nodiscard]] const Record& record() const noexcept { return *record_; }

  private:
    const Record* record_;
    const ServerState* state_;
};

/// @}

}  // namespace tt
