// Channel files through tt::Client against the scripted peer: the registration on the control
// connection, the bytes on a data connection beside it, and every way in which one ends.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/peer.hpp"
#include "support/poll_loop.hpp"
#include "tt/client.hpp"
#include "tt/server.hpp"

namespace {

using namespace std::chrono_literals;
using tt::Client;
using tt::Reply;
using tt::Sink;
using tt::Source;
using tt::test::PeerAccount;
using tt::test::PeerFile;
using tt::test::scaled;
using tt::test::ScriptedPeer;
using Clock = Client::Clock;
namespace fs = std::filesystem;

// The Client's own poll() loop, with this file's ceiling.
bool run_until(Client& client, const std::function<bool()>& done,
               std::chrono::milliseconds ceiling = 10s) {
    // Fails the waiting after `ceiling` rather than hanging the test.
    return tt::test::run_until(client, done, ceiling);
}

// Byte i is `first + (i * 13) % 23`, so the content repeats every 23 bytes. For example, bytes 0,
// 1 and 2 are `first`, `first + 13` and `first + 3`, so a shifted or swapped block shows up in the
// comparison.
std::string pattern(std::size_t n, char first = 'a') {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>(first + static_cast<char>((i * 13) % 23));
    return bytes;
}

Source source_of(const std::string& bytes) {
    // The read position lives behind a shared pointer, so every copy of the returned `Source`
    // advances the same position. `bytes` is held by reference and must outlive the transfer.
    auto at = std::make_shared<std::size_t>(0);
    return Source::chunks(
        [&bytes, at](std::span<char> into) {
            // Gives the room in `into` or what is left, whichever is smaller, and so returns 0
            // once the string is used up.
            const auto n = std::min(into.size(), bytes.size() - *at);
            std::copy_n(bytes.data() + *at, n, into.data());
            *at += n;
            return n;
        },
        static_cast<std::int64_t>(bytes.size()));
}

// A directory of the test's own, removed afterwards.
struct TempDir {
    fs::path path;
    TempDir() {
        // `mkdtemp()` replaces the X's in the buffer itself, so it must be a writable copy.
        std::string name = (fs::temp_directory_path() / "tt-files-XXXXXX").string();
        path = ::mkdtemp(name.data());
    }
    // Removes the directory and everything in it when the test leaves scope.
    ~TempDir() { fs::remove_all(path); }
    // Copies are barred so that no two objects remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        // Sorted, so the comparisons do not depend on the order the directory lists its entries.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Reads the whole file as raw bytes. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A client of `peer`, logged in as `username` and in the root channel.
class Connected {
  public:
    // Runs connect, login and join one after another, each to its callback, before the test body
    // starts. Each step's failure is recorded without stopping, so the test goes on and its own
    // checks show the fault.
    explicit Connected(ScriptedPeer& peer, const std::string& username = "bot",
                       const std::string& password = "botpass")
        : client("127.0.0.1", peer.port()) {
        client.on_diagnostic({});
        bool welcomed = false;
        client.connect([&](const std::exception_ptr&) { welcomed = true; });
        EXPECT_TRUE(run_until(client, [&] { return welcomed; }));
        std::optional<Reply> login;
        client.login({username, username, password, "test"}, [&](const Reply& r) { login = r; });
        EXPECT_TRUE(run_until(client, [&] { return login.has_value(); }));
        EXPECT_TRUE(login && login->done()) << (login ? login->failure() : "no reply");
        std::optional<Reply> joined;
        client.join("/", {}, [&](const Reply& r) { joined = r; });
        EXPECT_TRUE(run_until(client, [&] { return joined.has_value(); }));
    }

    // Runs the loop until `reply` is set.
    Reply wait(std::optional<Reply>& reply) {
        EXPECT_TRUE(run_until(client, [&] { return reply.has_value(); }));
        // A missing reply becomes a lost one with its reason, so callers can check a status
        // without unwrapping an optional.
        return reply.value_or(Reply{Reply::Status::lost, {}, "no reply in time", {}});
    }
    // Uploads to the root channel with no progress callback and waits for the reply.
    Reply upload(const std::string& name, Source source) {
        std::optional<Reply> reply;
        client.upload("/", tt::Plain{name}, std::move(source), {},
                      [&](const Reply& r) { reply = r; });
        return wait(reply);
    }
    // Downloads from the root channel with no progress callback and waits for the reply.
    Reply download(const std::string& name, Sink sink) {
        std::optional<Reply> reply;
        client.download("/", tt::Plain{name}, std::move(sink), {},
                        [&](const Reply& r) { reply = r; });
        return wait(reply);
    }

    Client client;
};

// The value of `key` in `line`, as written.
std::string value_of(const std::string& line, const std::string& key) {
    // Finds " key=" and returns up to the next space or the end of the line, quotes included.
    // Given `... filetxkey="ab" id=1`, the result is `"ab"`, and an absent key gives an empty
    // string.
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const auto start = at + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

TEST(FilesTest, UploadDownloadAndDeleteGoAsTheServerSpeaks) {
    ScriptedPeer peer;
    Connected c(peer);
    TempDir dir;
    std::vector<std::string> heard;
    c.client.subscribe<tt::FileAdded>([&](tt::Session&, const tt::FileAdded& e) {
        heard.push_back("added " + std::string(e.file.name()) + " " +
                        std::to_string(e.file.size()) + " in " +
                        std::to_string(e.file.channel_id()));
    });
    c.client.subscribe<tt::FileRemoved>([&](tt::Session&, const tt::FileRemoved& e) {
        heard.push_back("removed " + e.name + " in " + std::to_string(e.channel_id));
    });
    // 3 * 65536 + 17 = 196625 bytes, the size the `FileAdded` event must report.
    const auto file = pattern(3 * 65536 + 17);
    std::vector<std::int64_t> progress;
    std::optional<Reply> uploaded;
    c.client.upload(
        "/", tt::Plain{"report.bin"}, source_of(file),
        [&](std::int64_t done, std::int64_t) { progress.push_back(done); },
        [&](const Reply& r) { uploaded = r; });
    // The transfer is counted as soon as `upload()` returns, before the loop has run.
    EXPECT_EQ(c.client.transfers(), 1U);
    ASSERT_TRUE(c.wait(uploaded).done()) << uploaded->failure();
    EXPECT_EQ(c.client.transfers(), 0U);
    ASSERT_FALSE(progress.empty());
    // The last progress report is the whole size.
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(file.size()));

    const auto files = peer.files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].name, "report.bin");
    EXPECT_EQ(files[0].bytes, file);
    // The key of the registration, random, goes on the data connection too.
    const auto lines = peer.lines();
    const auto reg = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("regsendfile ");
    });
    ASSERT_NE(reg, lines.end());
    EXPECT_TRUE(reg->starts_with("regsendfile chanid=1 filename=\"report.bin\" filesize=" +
                                 std::to_string(file.size()) + " filetxkey=\""))
        << *reg;
    const auto key = value_of(*reg, "filetxkey");
    EXPECT_EQ(key.size(), 34U);  // 32 digits in quotes
    auto data = peer.data_lines();
    ASSERT_EQ(data.size(), 1U);
    ASSERT_FALSE(data[0].empty());
    // The data connection names transfer 1 and carries the same quoted key as the registration.
    EXPECT_EQ(data[0][0], "sendfile transferid=1 filetxkey=" + key + " id=1");

    // The download goes to a file beside which nothing stays.
    const auto target = dir.path / "copy.bin";
    ASSERT_TRUE(c.download("report.bin", Sink::file(target.string())).done());
    EXPECT_EQ(read_file(target), file);
    // Only the target exists afterwards, so no temporary file stays beside it.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"copy.bin"});
    data = peer.data_lines();
    ASSERT_EQ(data.size(), 2U);
    ASSERT_EQ(data[1].size(), 2U);
    // The download is transfer 2 on a second data connection, and it ends with `filedeliver`.
    EXPECT_TRUE(data[1][0].starts_with("recvfile transferid=2 filetxkey=")) << data[1][0];
    EXPECT_EQ(data[1][1], "filedeliver id=2");

    std::optional<Reply> deleted;
    c.client.delete_file("/", tt::Plain{"report.bin"}, [&](const Reply& r) { deleted = r; });
    EXPECT_TRUE(c.wait(deleted).done());
    EXPECT_TRUE(peer.files().empty());
    EXPECT_EQ(heard, (std::vector<std::string>{"added report.bin 196625 in 1",
                                               "removed report.bin in 1"}));
    EXPECT_TRUE(c.client.channel("/")->files().empty());
    // The id is read from the last line the peer heard, so this checks that this last line is the
    // `deletefile` for the root channel and the same file.
    EXPECT_TRUE(peer.wait_for_line("deletefile chanid=1 filename=\"report.bin\" id=" +
                                   value_of(peer.lines().back(), "id")));
}

TEST(FilesTest, SeveralTransfersRunAtOnce) {
    ScriptedPeer::Options options;
    options.files = {PeerFile{"old.txt", 0, 1, "admin", pattern(100000, 'A')}};
    // The size the peer announces is made to match the 100000 bytes it holds.
    options.files[0].size = static_cast<std::int64_t>(options.files[0].bytes.size());
    ScriptedPeer peer(options);
    Connected c(peer);
    std::vector<std::string> uploads = {pattern(150000, 'a'), pattern(70001, 'b'), pattern(5, 'c')};
    // One slot per upload, and the extra last slot is the download's.
    std::vector<std::optional<Reply>> replies(uploads.size() + 1);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        c.client.upload("/", tt::Plain{"up" + std::to_string(i)}, source_of(uploads[i]), {},
                        [&replies, i](const Reply& r) { replies[i] = r; });
    }
    std::string downloaded;
    c.client.download("/", tt::Plain{"old.txt"},
                      Sink::chunks([&](std::string_view b) { downloaded += b; }), {},
                      [&](const Reply& r) { replies.back() = r; });
    // The three uploads and the download are all in flight before the loop first runs.
    EXPECT_EQ(c.client.transfers(), 4U);
    ASSERT_TRUE(run_until(c.client, [&] {
        return std::all_of(replies.begin(), replies.end(),
                           [](const auto& r) { return r.has_value(); });
    }));
    for (const auto& reply : replies)
        EXPECT_TRUE(reply->done()) << reply->failure();
    EXPECT_EQ(downloaded, options.files[0].bytes);
    // Each upload is found by name, since the order in which the peer stored them is not checked.
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        const auto files = peer.files();
        const auto found = std::find_if(files.begin(), files.end(), [&](const PeerFile& f) {
            return f.name == "up" + std::to_string(i);
        });
        ASSERT_NE(found, files.end());
        EXPECT_EQ(found->bytes, uploads[i]);
    }
}

TEST(FilesTest, RefusalsComeFromTheLibraryOrTheServerAndLeaveNoFile) {
    struct Case {
        const char* name;
        bool upload;
        std::string file;     // the name asked for
        std::int64_t size;    // an upload's
        std::string account;  // who logs in
        Reply::Status status;
        std::int64_t error;  // the server's number, when refused
        bool sent;           // a registration went to the server
    };
    // Server refusals carry the server's error number and a registration was sent. The `invalid`
    // ones are stopped by the library before anything goes to the server, including a zero-byte
    // upload.
    const std::vector<Case> cases = {
        {"no upload right", true, "a.txt", 3, "noup", Reply::Status::refused, 2006, true},
        {"no download right", false, "x.txt", 0, "nodown", Reply::Status::refused, 2006, true},
        {"unknown file", false, "nope.txt", 0, "bot", Reply::Status::refused, 3011, true},
        {"existing name", true, "x.txt", 3, "bot", Reply::Status::refused, 3012, true},
        {"over the quota", true, "big.bin", 2000, "bot", Reply::Status::refused, 2008, true},
        {"a path", true, "../up.txt", 3, "bot", Reply::Status::invalid, 0, false},
        {"a download path", false, "a/b", 0, "bot", Reply::Status::invalid, 0, false},
        {"a control character", true, "a\tb", 3, "bot", Reply::Status::invalid, 0, false},
        {"nothing to upload", true, "empty", 0, "bot", Reply::Status::invalid, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        // `noup` and `nodown` each lack exactly one right.
        options.accounts.push_back({"noup", "p", tt::test::USERTYPE_DEFAULT,
                                    tt::test::DEFAULT_USER_RIGHTS & ~tt::test::RIGHT_UPLOAD_FILES});
        options.accounts.push_back(
            {"nodown", "p", tt::test::USERTYPE_DEFAULT,
             tt::test::DEFAULT_USER_RIGHTS & ~tt::test::RIGHT_DOWNLOAD_FILES});
        options.files = {PeerFile{"x.txt", 3, 1, "admin", "xyz"}};
        // A 1000-byte quota, so the 2000-byte upload is over it.
        options.disk_quota = 1000;
        ScriptedPeer peer(options);
        Connected session(peer, c.account, c.account == "bot" ? "botpass" : "p");
        TempDir dir;
        const auto payload = pattern(static_cast<std::size_t>(c.size));
        const auto reply = c.upload
                               ? session.upload(c.file, source_of(payload))
                               : session.download(c.file, Sink::file((dir.path / "out").string()));
        EXPECT_EQ(reply.status, c.status) << reply.failure();
        if (c.error != 0) {
            ASSERT_TRUE(reply.error);
            EXPECT_EQ(reply.error->number, c.error);
        }
        const auto lines = peer.lines();
        const bool sent = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("regsendfile") || l.starts_with("regrecvfile");
        });
        EXPECT_EQ(sent, c.sent);
        // No case opened a data connection, the peer still holds only `x.txt`, and the session
        // stays logged in.
        EXPECT_TRUE(peer.data_lines().empty());
        EXPECT_TRUE(dir.entries().empty());
        EXPECT_EQ(peer.files().size(), 1U);
        EXPECT_TRUE(session.client.logged_in());
    }
}

TEST(FilesTest, AFailedRegistrationIsTriedOnceMore) {
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        ScriptedPeer::Options options;
        // The peer fails this many registrations. With one, the second try succeeds, and with two
        // the reply is the refusal 3009.
        options.registration_failures = failures;
        ScriptedPeer peer(options);
        Connected c(peer);
        const std::string file = "abc";
        const auto reply = c.upload("f.txt", source_of(file));
        if (failures == 1) {
            EXPECT_TRUE(reply.done()) << reply.failure();
        } else {
            ASSERT_TRUE(reply.refused());
            EXPECT_EQ(reply.error->number, 3009);
        }
        const auto lines = peer.lines();
        // Two registrations either way, so a failed one is tried exactly once more.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("regsendfile"); }),
                  2);
    }
}

TEST(FilesTest, ADownloadThatEndsShortOrStallsLeavesNoFileAndTheSessionStays) {
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalls" : "cut short");
        ScriptedPeer::Options options;
        options.files = {PeerFile{"f.bin", 200000, 1, "admin", pattern(200000)}};
        if (stall) {
            // The peer either stops sending or closes the data connection halfway through the
            // 200000 bytes.
            options.download_stall_after = 100000;
        } else {
            options.download_cut_after = 100000;
        }
        ScriptedPeer peer(options);
        Connected c(peer);
        // Sets the stall limit so that the stalled case is given up within the test.
        c.client.limits.transfer_stall = 0.5;
        TempDir dir;
        const auto target = dir.path / "f.bin";
        // An existing file at the target must be left as it was when the download fails.
        std::ofstream(target) << "the old one";
        std::int64_t seen = 0;
        std::optional<Reply> reply;
        c.client.download(
            "/", tt::Plain{"f.bin"}, Sink::file(target.string()),
            [&](std::int64_t done, std::int64_t) { seen = done; },
            [&](const Reply& r) { reply = r; });
        const auto outcome = c.wait(reply);
        EXPECT_TRUE(outcome.lost());
        EXPECT_NE(outcome.reason.find(stall ? "stalled" : "closed the data connection after"),
                  std::string::npos)
            << outcome.reason;
        // Some bytes arrived but not all, so the failure happened mid-transfer.
        EXPECT_GT(seen, 0);
        EXPECT_LT(seen, 200000);
        // The file of that name stays as it was, and nothing beside it.
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"f.bin"});
        EXPECT_EQ(read_file(target), "the old one");
        EXPECT_TRUE(c.client.logged_in());
        EXPECT_EQ(c.client.transfers(), 0U);
    }
}

TEST(FilesTest, TransfersEndWithTheSession) {
    ScriptedPeer::Options options;
    options.files = {PeerFile{"f.bin", 10, 1, "admin", "0123456789"}};
    // The peer stalls after 4 of 10 bytes, so the download is still open when the session ends.
    options.download_stall_after = 4;
    ScriptedPeer peer(options);
    Connected c(peer);
    std::optional<Reply> reply;
    c.client.download("/", tt::Plain{"f.bin"}, Sink::chunks([](std::string_view) {}), {},
                      [&](const Reply& r) { reply = r; });
    ASSERT_TRUE(run_until(c.client, [&] {
        // Waits until the data connection has sent both of its lines.
        return peer.data_lines().size() == 1 && peer.data_lines()[0].size() == 2;
    }));
    c.client.disconnect();
    // The reply is checked without running the loop again, so `disconnect()` delivers it before
    // returning.
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->lost());
    EXPECT_NE(reply->reason.find("ended"), std::string::npos) << reply->reason;
    // No watched descriptors remain after `disconnect()`.
    EXPECT_TRUE(c.client.io().watches.empty());
}

}  // namespace

namespace {

TEST(FilesTest, TheWaitingClientTransfersAndItsCacheListsTheChannelsFiles) {
    ScriptedPeer::Options options;
    options.files = {PeerFile{"old.txt", 3, 1, "admin", "old"}};
    ScriptedPeer peer(options);
    tt::TeamTalkServer server("127.0.0.1", peer.port());
    server.on_diagnostic({});
    server.connect();
    server.login("bot", "bot", "botpass", "test");
    // `call()` runs the method with a completion and waits for its reply. The other calls of this
    // object wait on their own.
    ASSERT_TRUE(
        server.call([&](tt::Completion done) { server.join("/", {}, std::move(done)); }).done());
    // The join's answer lists the channel's files.
    const auto root = server.channel("/");
    ASSERT_TRUE(root);
    auto files = root->files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].name(), "old.txt");
    EXPECT_EQ(files[0].size(), 3);
    EXPECT_EQ(files[0].owner(), "admin");
    EXPECT_EQ(files[0].channel_id(), 1);
    // The upload time is the value the scripted peer gives its files.
    EXPECT_EQ(files[0].upload_time(), 1797544265);

    const std::string file = pattern(100000);
    ASSERT_TRUE(server.upload("/", tt::Plain{"new.bin"}, source_of(file)).done());
    std::string got;
    ASSERT_TRUE(server
                    .download("/", tt::Plain{"new.bin"},
                              Sink::chunks([&](std::string_view b) { got += b; }))
                    .done());
    EXPECT_EQ(got, file);
    // The addfile that announced the upload has reached the cache by now.
    files = server.channel("/")->files();
    ASSERT_EQ(files.size(), 2U);
    EXPECT_EQ(files[1].name(), "new.bin");
    EXPECT_EQ(files[1].size(), 100000);
    // The new file's owner is the account that uploaded it.
    EXPECT_EQ(files[1].owner(), "bot");

    // Only the owner, the channel's operators and administrators delete a file.
    const auto delete_file = [&](const char* name) {
        return server.call(
            [&](tt::Completion done) { server.delete_file("/", name, std::move(done)); });
    };
    // Logged in as `bot`, deleting the file owned by `admin` is refused with 2006, while the file
    // `bot` uploaded is deleted.
    const auto refused = delete_file("old.txt");
    ASSERT_TRUE(refused.refused());
    EXPECT_EQ(refused.error->number, 2006);
    ASSERT_TRUE(delete_file("new.bin").done());
    files = server.channel("/")->files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].name(), "old.txt");
}

}  // namespace
