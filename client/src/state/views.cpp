/*
 * User, Channel and File are read-only views that pair a Record with the ServerState. Each
 * accessor reads one key of the record, and a missing or mismatched value becomes 0 or an empty
 * text rather than an error. A view reads its record through a pointer, so it sees the record's
 * current values. It stays good only while that record stays where it is in its list. Channel also
 * derives its name from its path and gathers its files and users from the state's lists.
 */
#include "tt/views.hpp"

#include "tt/record.hpp"
#include "tt/server_state.hpp"

namespace tt {
namespace {

// A missing key reads as 0, so an absent value cannot be told apart from a stored 0.
std::int64_t number_of(const Record& record, std::string_view key) noexcept {
    return record.get_int(key).value_or(0);
}

// A text as the server wrote it; an all-digit one arrives bare, as a number, and is not one.
std::string_view text_of(const Record& record, std::string_view key) noexcept {
    const auto* value = record.find(key);
    if (value == nullptr) return {};
    // Any value that is not a text, including a number, reads as an empty view.
    return value->if_text().value_or(std::string_view());
}

}  // namespace

std::int64_t User::id() const noexcept {
    return number_of(*record_, "userid");
}

std::string_view User::nickname() const noexcept {
    return text_of(*record_, "nickname");
}

std::string_view User::username() const noexcept {
    return text_of(*record_, "username");
}

// Unlike the number accessors, this keeps "no channel" apart from channel 0 by answering nothing
// when chanid is missing or not an integer.
std::optional<std::int64_t> User::channel_id() const noexcept {
    const auto* value = record_->find("chanid");
    const auto* number = value != nullptr ? value->if_int() : nullptr;
    if (number == nullptr) return std::nullopt;
    return *number;
}

std::int64_t User::status_mode() const noexcept {
    return number_of(*record_, "statusmode");
}

std::string_view User::status_message() const noexcept {
    return text_of(*record_, "statusmsg");
}

std::int64_t User::user_type() const noexcept {
    return number_of(*record_, "usertype");
}

std::int64_t User::subscriptions() const noexcept {
    return number_of(*record_, "sublocal");
}

std::int64_t User::peer_subscriptions() const noexcept {
    return number_of(*record_, "subpeer");
}

std::int64_t Channel::id() const noexcept {
    return number_of(*record_, "chanid");
}

std::string_view Channel::path() const noexcept {
    return text_of(*record_, "channel");
}

std::string_view Channel::name() const noexcept {
    std::string_view path = this->path();
    // The trailing slash is dropped, then the text after the last slash is kept. For example,
    // "/lobby/games/" gives "games" and "/" gives "". A path without a slash gives all of it,
    // because npos + 1 wraps to 0.
    if (path.ends_with('/')) path.remove_suffix(1);
    return path.substr(path.rfind('/') + 1);
}

std::string_view Channel::topic() const noexcept {
    return text_of(*record_, "topic");
}

std::int64_t Channel::parent_id() const noexcept {
    return number_of(*record_, "parentid");
}

bool Channel::has_password() const noexcept {
    return number_of(*record_, "protected") != 0;
}

std::int64_t Channel::type() const noexcept {
    return number_of(*record_, "type");
}

std::int64_t Channel::max_users() const noexcept {
    return number_of(*record_, "maxusers");
}

std::vector<std::int64_t> Channel::operators() const {
    std::vector<std::int64_t> ids;
    // Only the integer items of the list are kept; other items are skipped silently.
    const auto* value = record_->find("operators");
    if (value == nullptr || !value->is_list()) return ids;
    for (const auto& item : value->as_list()) {
        if (const auto* id = std::get_if<std::int64_t>(&item)) ids.push_back(*id);
    }
    return ids;
}

std::vector<File> Channel::files() const {
    std::vector<File> files;
    // Every file record in the state is scanned. A file without a chanid reads as 0, so it goes
    // with a channel whose id also reads as 0.
    const auto chanid = id();
    for (const Record& file : state_->files) {
        if (number_of(file, "chanid") == chanid) files.emplace_back(file, *state_);
    }
    return files;
}

std::int64_t File::id() const noexcept {
    return number_of(*record_, "fileid");
}

std::string_view File::name() const noexcept {
    return text_of(*record_, "filename");
}

std::int64_t File::size() const noexcept {
    return number_of(*record_, "filesize");
}

std::string_view File::owner() const noexcept {
    return text_of(*record_, "owner");
}

std::int64_t File::channel_id() const noexcept {
    return number_of(*record_, "chanid");
}

std::int64_t File::upload_time() const noexcept {
    return number_of(*record_, "uploadtime");
}

std::vector<User> Channel::users() const {
    std::vector<User> users;
    // Uses the state's matching by chanid, with this channel's id as the lookup.
    for (const Record* user : state_->get_users_in_channel(id())) {
        users.emplace_back(*user, *state_);
    }
    return users;
}

}  // namespace tt
