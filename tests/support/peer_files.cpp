// The scripted peer's data connections: each on a thread of its own, greeted like a client,
// then carrying one registered transfer's bytes as the real server carries them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "peer.hpp"
#include "peer_wire.hpp"

namespace tt::test {
namespace {

// Size of each recv buffer and each download chunk. The patterned buffer is 26 bytes longer, so a
// full chunk can start at any offset from 0 to 25.
constexpr std::size_t DATA_CHUNK_BYTES = std::size_t{64} * 1024;
// Each wait lasts at most 20 ms, so an idle connection still sees the stop flag within that time.
constexpr int POLL_MS = 20;

// One data connection's socket, read and written in steps that give way to the peer's end.
class DataSocket {
  public:
    // Owns fd and closes it on destruction, and copying is deleted so the close happens once.
    // stop_ is held by reference and must outlive the socket.
    DataSocket(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    ~DataSocket() { ::close(fd_); }
    DataSocket(const DataSocket&) = delete;
    DataSocket& operator=(const DataSocket&) = delete;

    // Everything, or false once the connection or the peer ends.
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            if (stop_) return false;
            // MSG_NOSIGNAL makes a send to a reset client fail with EPIPE instead of raising
            // SIGPIPE, and that error goes to the false branch.
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // A full send buffer or an interrupted call waits up to POLL_MS and retries.
                // Poll's result is ignored because the loop checks stop_ and retries either way.
                pollfd pfd{fd_, POLLOUT, 0};
                ::poll(&pfd, 1, POLL_MS);
            } else {
                return false;
            }
        }
        return true;
    }
    // Some bytes appended to `into`; false at the end of the connection or the peer.
    bool receive(std::string& into) {
        // A 64 KiB stack buffer is used on each call; only what recv returned is appended.
        char chunk[DATA_CHUNK_BYTES];
        for (;;) {
            if (stop_) return false;
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                into.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            // errno is read only when n is negative. 0 means the client closed, and any error
            // other than EAGAIN or EINTR ends the connection too.
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            pollfd pfd{fd_, POLLIN, 0};
            ::poll(&pfd, 1, POLL_MS);
        }
    }
    // Waits until the client closes the connection or the peer ends.
    void linger() {
        // Whatever arrives is thrown away; the loop exists only to notice the close.
        std::string ignored;
        while (receive(ignored))
            ignored.clear();
    }

  private:
    int fd_;
    const std::atomic<bool>& stop_;
};

// With an id, the lines are wrapped in begin and end lines; without one they go bare. framed("7",
// {"x"}) gives "begin id=7\r\nx\r\nend id=7\r\n", while framed(nullopt, {}) gives nothing at all.
std::string framed(std::optional<std::string_view> id, const std::vector<std::string>& lines) {
    std::string bytes;
    if (id) bytes += "begin id=" + std::string(*id) + "\r\n";
    for (const auto& line : lines)
        bytes += line + "\r\n";
    if (id) bytes += "end id=" + std::string(*id) + "\r\n";
    return bytes;
}

// error_line(3008, "File transfer not found") gives: error number=3008 message="File transfer not
// found".
std::string error_line(int number, std::string_view message) {
    return "error number=" + std::to_string(number) + " message=" + in_quotes(message);
}

}  // namespace

// Returns copies taken under files_mutex_, because data threads append to these lists while tests
// read them.
std::vector<PeerFile> ScriptedPeer::files() const {
    const std::lock_guard lock(files_mutex_);
    return files_;
}

std::vector<std::vector<std::string>> ScriptedPeer::data_lines() const {
    const std::lock_guard lock(files_mutex_);
    return data_lines_;
}

// Queues make as an event action; it is not called on this thread.
void ScriptedPeer::announce(std::function<Effect()> make) {
    enqueue({Action::event, {}, std::make_shared<Event>(Event{std::move(make), std::nullopt})});
}

// Runs on one data connection's thread until the client leaves, the peer stops or a transfer ends
// the connection. data_lines_ must already hold an entry at index.
void ScriptedPeer::serve_data(int fd, std::size_t index) {
    DataSocket socket(fd, stop_);
    std::int64_t userid = 0;
    {
        const std::lock_guard lock(files_mutex_);
        // Taken under the lock, so concurrent data connections each get a distinct user id.
        userid = next_data_userid_++;
    }
    // The same greeting as a client's connection; a new user id that no one hears about.
    if (!socket.send_all(welcome_line(userid, options_.usertimeout) + "\r\n")) return;
    std::string inbox;
    std::optional<std::string> unanswered;  // the id of a filedeliver, answered late
    while (true) {
        const auto end = inbox.find('\n');
        if (end == std::string::npos) {
            if (!socket.receive(inbox)) return;
            continue;
        }
        std::string line = inbox.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        inbox.erase(0, end + 1);
        {
            const std::lock_guard lock(files_mutex_);
            // Every line is recorded, empty ones included, before any answer goes out.
            data_lines_[index].push_back(line);
        }
        // Empty lines get no answer and do not release a held filedeliver frame.
        if (line.empty()) continue;
        // The frame that answers a filedeliver comes only before the answer to the next line.
        if (unanswered) {
            if (!socket.send_all(framed(*unanswered, {}))) return;
            unanswered.reset();
        }
        const RawLine in(line);
        // The id is echoed in begin and end exactly as the client wrote it, quotes included.
        const auto id = in.raw("id");
        if (in.event == "ping") {
            if (!socket.send_all("pong\r\n")) return;
            continue;
        }
        if (in.event != "sendfile" && in.event != "recvfile") {
            // A filedeliver outside a download gets 3008; any other event gets 3000.
            const bool known = in.event == "filedeliver";
            if (!socket.send_all(framed(id, {known ? error_line(3008, "File transfer not found")
                                                   : error_line(3000, "Not logged in")}))) {
                return;
            }
            continue;
        }
        if (!in.has("transferid")) {
            if (!socket.send_all(framed(id, {error_line(1002, "Command is missing a parameter") +
                                             " param=\"transferid\""}))) {
                return;
            }
            continue;
        }
        const bool upload = in.event == "sendfile";
        // number() gives -1 when the value cannot be parsed.
        const auto transferid = in.number("transferid");
        std::optional<PeerTransfer> transfer;
        std::optional<PeerFile> file;
        bool exists = false;
        {
            const std::lock_guard lock(files_mutex_);
            // A transfer matches only with the same direction and a filetxkey equal to the line's
            // text, with its quotes removed.
            const auto found = transfers_.find(transferid);
            if (found != transfers_.end() && found->second.upload == upload &&
                found->second.key == in.text("filetxkey")) {
                transfer = found->second;
                // The loop does not stop at a match, so among duplicates the last file with that
                // channel and name is used.
                for (const auto& f : files_) {
                    if (f.chanid != transfer->chanid || f.name != transfer->filename) continue;
                    exists = true;
                    file = f;
                }
            }
        }
        if (!transfer) {
            if (!socket.send_all(framed(id, {error_line(3008, "File transfer not found")}))) return;
            continue;
        }
        if (upload && exists) {
            if (!socket.send_all(framed(id, {error_line(3012, "File already exists")}))) return;
            continue;
        }
        if (!upload && !exists) {
            if (!socket.send_all(framed(id, {error_line(3009, "Server failed to create file")}))) {
                return;
            }
            continue;
        }
        if (upload) {
            // Bytes that came with the sendfile line are lost, as on the server.
            inbox.clear();
            if (!socket.send_all(
                    framed(id, {"filedeliver filesize=" + std::to_string(transfer->filesize) +
                                " filename=" + in_quotes(transfer->filename)}))) {
                return;
            }
            PeerFile stored{transfer->filename, transfer->filesize, transfer->chanid,
                            transfer->owner};
            std::int64_t got = 0;
            // With a filesize of 0 the loop is skipped and an empty file is stored at once.
            while (got < transfer->filesize) {
                if (inbox.empty() && !socket.receive(inbox)) {
                    // Closed early: the transfer is dropped, nothing is kept.
                    const std::lock_guard lock(files_mutex_);
                    transfers_.erase(transferid);
                    return;
                }
                const auto left = static_cast<std::size_t>(transfer->filesize - got);
                // Example: with filesize 10 and got 6, left is 4, so a receive that brings 5 bytes
                // drops the upload.
                if (inbox.size() > left) {
                    // More than announced in one write: the server drops the upload.
                    const std::lock_guard lock(files_mutex_);
                    transfers_.erase(transferid);
                    return;
                }
                got += static_cast<std::int64_t>(inbox.size());
                // The stored size is always the announced filesize; the bytes themselves are kept
                // only with keep_file_bytes.
                if (options_.keep_file_bytes) stored.bytes += inbox;
                inbox.clear();
            }
            {
                const std::lock_guard lock(files_mutex_);
                // The transfer is erased on every outcome, so a transferid serves one connection
                // at most.
                transfers_.erase(transferid);
                stored.fileid = next_file_++;
                files_.push_back(stored);
            }
            // stored is captured by value. The addfile line goes to the peer's own lines when it
            // is logged in and in the file's channel or an administrator, and into sent_to_ for
            // every scripted user who meets the same test.
            announce([this, stored] {
                Effect effect;
                effect.made = true;
                const auto added = addfile_line(stored);
                if (logged_in_ && (options_.own.chanid == stored.chanid ||
                                   options_.own.usertype == USERTYPE_ADMIN)) {
                    effect.lines.push_back(added);
                }
                for (const auto& user : options_.users) {
                    if (user.chanid == stored.chanid || user.usertype == USERTYPE_ADMIN) {
                        const std::lock_guard lock(mutex_);
                        sent_to_[user.userid].push_back(added);
                    }
                }
                return effect;
            });
            // filecompleted is sent bare, without a begin/end frame.
            if (!socket.send_all("filecompleted\r\n")) return;
            continue;
        }
        if (!socket.send_all(framed(id, {"fileready transferid=" + std::to_string(transferid) +
                                         " filesize=" + std::to_string(file->size)}))) {
            return;
        }
        // The bytes follow the client's filedeliver.
        std::optional<std::string> deliver_id;
        // Lines before the filedeliver are recorded but never answered, pings included.
        while (true) {
            const auto at = inbox.find('\n');
            if (at == std::string::npos) {
                if (!socket.receive(inbox)) return;
                continue;
            }
            std::string next = inbox.substr(0, at);
            if (!next.empty() && next.back() == '\r') next.pop_back();
            inbox.erase(0, at + 1);
            {
                const std::lock_guard lock(files_mutex_);
                data_lines_[index].push_back(next);
            }
            const RawLine deliver(next);
            if (deliver.event == "filedeliver") {
                if (const auto raw = deliver.raw("id")) deliver_id = std::string(*raw);
                break;
            }
        }
        {
            const std::lock_guard lock(files_mutex_);
            // Erased once the filedeliver arrives, so a second connection with the same key gets
            // 3008.
            transfers_.erase(transferid);
        }
        // The smallest of size, cut and stall wins. For example, size 100000 with
        // download_cut_after 70000 sends 70000 bytes and then closes the connection.
        std::int64_t limit = file->size;
        if (options_.download_cut_after) limit = std::min(limit, *options_.download_cut_after);
        if (options_.download_stall_after) {
            limit = std::min(limit, *options_.download_stall_after);
        }
        // Without kept bytes, the pattern's chunks are cut from one buffer.
        std::string patterned;
        if (!options_.keep_file_bytes) {
            patterned.resize(DATA_CHUNK_BYTES + 26);
            for (std::size_t i = 0; i < patterned.size(); ++i)
                patterned[i] = file_pattern(static_cast<std::int64_t>(i));
        }
        for (std::int64_t sent = 0; sent < limit;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::int64_t>(limit - sent, DATA_CHUNK_BYTES));
            const std::string_view chunk =
                options_.keep_file_bytes
                    ? std::string_view(file->bytes).substr(static_cast<std::size_t>(sent), n)
                    : std::string_view(patterned).substr(static_cast<std::size_t>(sent % 26), n);
            if (!socket.send_all(chunk)) return;
            sent += static_cast<std::int64_t>(n);
        }
        // A cut closes the socket without answering the filedeliver. A stall keeps it open,
        // reading, until the client closes or the peer stops. Either applies only when its value
        // is below the file's size.
        if (options_.download_cut_after && *options_.download_cut_after < file->size) return;
        if (options_.download_stall_after && *options_.download_stall_after < file->size) {
            socket.linger();
            return;
        }
        // A filedeliver without an id leaves deliver_id empty, so no frame is sent later.
        unanswered = deliver_id;
    }
}

}  // namespace tt::test
