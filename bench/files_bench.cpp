// Channel files over loopback to the scripted peer: the library's upload and download of one
// large file against a minimal reference client that takes the same protocol steps on
// blocking sockets with large writes, in the same run; and how far the library's transfers
// raise the process's peak resident memory.
//
//     files_bench [MiB]   (default 200)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer.hpp"
#include "tt/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tt::test::PeerFile;
using tt::test::ScriptedPeer;

// The process's peak resident set so far, in KiB.
long peak_kib() {
    // Reads the VmHWM line of /proc/self/status; strtol skips the spaces after the six-character
    // prefix and stops at " kB". The result is 0 if no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the library ----

void run_until(tt::Client& client, const std::function<bool()>& done) {
    // The loop checks `done` before every round, so a condition that is already true does no I/O.
    // Each round polls the descriptors and events that client.io() names, for at most one second
    // or until its deadline, then lets handle_io act on the current time. The poll result is not
    // inspected: handle_io runs after a timeout as well.
    while (!done()) {
        const auto io = client.io();
        std::vector<pollfd> fds;
        for (const auto& w : io.watches) {
            fds.push_back(
                {w.fd, static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0)), 0});
        }
        int wait = 1000;
        if (io.deadline) {
            // ceil keeps the wait from ending just before the deadline; the clamp gives 0 for a
            // deadline that has passed and caps the wait at 1000 ms.
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::ceil<std::chrono::milliseconds>(*io.deadline - Clock::now()).count(),
                0, 1000));
        }
        ::poll(fds.data(), fds.size(), wait);
        client.handle_io(Clock::now());
    }
}

// Both rates are size / 2^20 bytes divided by the elapsed seconds.
struct Rates {
    double upload = 0;    // MiB/s
    double download = 0;  // MiB/s
};

// Each step (connect, login, join the root, upload, download) is driven by run_until until its
// callback has fired, before the next step starts.
Rates library_client(std::uint16_t port, std::int64_t size) {
    tt::Client client("127.0.0.1", port);
    bool welcomed = false;
    client.connect([&](const std::exception_ptr&) { welcomed = true; });
    run_until(client, [&] { return welcomed; });
    std::optional<tt::Reply> reply;
    client.login({"bot", "bot", "botpass", "bench"}, [&](const tt::Reply& r) { reply = r; });
    run_until(client, [&] { return reply.has_value(); });
    reply.reset();
    client.join("/", {}, [&](const tt::Reply& r) { reply = r; });
    run_until(client, [&] { return reply.has_value(); });

    // The 26 extra bytes let a copy of up to 64 KiB start at any offset from 0 to 25 and stay
    // inside the buffer. Starting at offered % 26 keeps the alphabet running across chunks: after
    // the first chunk, 65536 % 26 = 16, so the next chunk starts with 'q', just as byte 65536 of
    // the stream would.
    std::vector<char> pattern(64 * 1024 + 26);
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>('a' + i % 26);
    std::int64_t offered = 0;
    reply.reset();
    auto start = Clock::now();
    client.upload("/", tt::Plain{"up-lib.bin"},
                  tt::Source::chunks(
                      [&](std::span<char> into) {
                          // Gives at most 64 KiB per call, even when `into` is larger.
                          const auto n = std::min(into.size(), std::size_t{64 * 1024});
                          std::copy_n(pattern.data() + offered % 26, n, into.data());
                          offered += static_cast<std::int64_t>(n);
                          return n;
                      },
                      size),
                  {}, [&](const tt::Reply& r) { reply = r; });
    run_until(client, [&] { return reply.has_value(); });
    Rates rates;
    if (!reply->done()) throw std::runtime_error("library upload: " + reply->failure());
    // The timed span runs from the upload call to its reply, including registering the transfer.
    rates.upload = static_cast<double>(size) / (1 << 20) / seconds_since(start);

    // The download only counts bytes and keeps none, so memory growth reflects the library alone.
    std::int64_t got = 0;
    reply.reset();
    start = Clock::now();
    client.download("/", tt::Plain{"big.bin"}, tt::Sink::chunks([&](std::string_view b) {
                        got += static_cast<std::int64_t>(b.size());
                    }),
                    {}, [&](const tt::Reply& r) { reply = r; });
    run_until(client, [&] { return reply.has_value(); });
    // A reply that reports success is still rejected when the byte count differs from the file's
    // size.
    if (!reply->done() || got != size) {
        throw std::runtime_error("library download: " + reply->failure());
    }
    rates.download = static_cast<double>(size) / (1 << 20) / seconds_since(start);
    client.disconnect();
    return rates;
}

// ---- the reference: the same steps on blocking sockets ----

class Raw {
  public:
    explicit Raw(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect");
        }
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an exception instead of
    // SIGPIPE.
    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads lines until one starts with `prefix`; answers that line.
    std::string until(std::string_view prefix) {
        // Lines are split at LF only, so a matched line keeps its trailing CR; lines before the
        // match are dropped.
        for (;;) {
            const auto end = inbox_.find('\n');
            if (end != std::string::npos) {
                std::string line = inbox_.substr(0, end);
                inbox_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line;
                continue;
            }
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) throw std::runtime_error("recv");
            inbox_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads `size` raw bytes (after what the line reads left over) into a large buffer.
    void drain(std::int64_t size) {
        // Bytes left in inbox_ after the last line already belong to the file, so they count
        // towards `size`. The rest is received into a 1 MiB buffer and discarded.
        std::int64_t got = static_cast<std::int64_t>(inbox_.size());
        inbox_.clear();
        std::vector<char> buffer(std::size_t{1} << 20);
        while (got < size) {
            const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) throw std::runtime_error("recv");
            got += n;
        }
    }

  private:
    int fd_;
    std::string inbox_;
};

std::int64_t transferid_of(const std::string& line) {
    const auto at = line.find("transferid=");
    // 11 is the length of "transferid=".
    return std::strtoll(line.c_str() + at + 11, nullptr, 10);
}

// A control connection logs in and joins chanid 1. Each transfer is registered on it, its
// transferid is read from fileaccepted, and a second connection to the same port carries the data.
// The clock starts once the transfer has been accepted. `run` makes the two reference runs upload
// under different names.
Rates reference_client(std::uint16_t port, std::int64_t size, const std::string& run) {
    Raw control(port);
    control.until("teamtalk");
    control.write(
        "login nickname=\"ref\" username=\"bot\" password=\"botpass\" clientname=\"ref\" "
        "protocol=\"5.6\" version=\"1.0\" id=1\r\n");
    control.until("end id=1");
    control.write("join chanid=1 password=\"\" id=2\r\n");
    control.until("end id=2");
    Rates rates;
    {
        control.write("regsendfile chanid=1 filename=\"up-ref" + run +
                      ".bin\" filesize=" + std::to_string(size) + " filetxkey=\"k\" id=3\r\n");
        const auto id = transferid_of(control.until("fileaccepted"));
        const auto start = Clock::now();
        Raw data(port);
        data.until("teamtalk");
        data.write("sendfile transferid=" + std::to_string(id) + " filetxkey=\"k\" id=1\r\n");
        data.until("end id=1");
        // Since main makes size a whole number of MiB, every write is a full 1 MiB block; 200 MiB
        // takes 200 writes.
        std::string block(std::size_t{1} << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>('a' + i % 26);
        for (std::int64_t sent = 0; sent < size;) {
            const auto n = std::min<std::int64_t>(size - sent, 1 << 20);
            data.write(std::string_view(block).substr(0, static_cast<std::size_t>(n)));
            sent += n;
        }
        data.until("filecompleted");
        rates.upload = static_cast<double>(size) / (1 << 20) / seconds_since(start);
    }
    {
        control.write("regrecvfile chanid=1 filename=\"big.bin\" filetxkey=\"k\" id=4\r\n");
        const auto id = transferid_of(control.until("fileaccepted"));
        const auto start = Clock::now();
        Raw data(port);
        data.until("teamtalk");
        data.write("recvfile transferid=" + std::to_string(id) + " filetxkey=\"k\" id=1\r\n");
        data.until("end id=1");
        // After this request the data connection carries the file's raw bytes, which drain counts.
        data.write("filedeliver id=2\r\n");
        data.drain(size);
        rates.download = static_cast<double>(size) / (1 << 20) / seconds_since(start);
    }
    return rates;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing argument gives 200 MiB; size is then 200 << 20 = 209715200 bytes.
    const std::int64_t mib = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 200;
    const std::int64_t size = mib << 20;
    ScriptedPeer::Options options;
    options.keep_file_bytes = false;
    options.files = {PeerFile{"big.bin", size, 1, "admin", ""}};
    ScriptedPeer peer(options);

    // The reference runs before and after the library, and the faster of its two runs is the
    // baseline: the machine's noise then counts against the library, not for it.
    Rates reference = reference_client(peer.port(), size, "1");
    peer.wait_for_closed(1);
    // The peak read here already includes the first reference run's, so growth counts only how far
    // the library raises the high-water mark above it; use below that mark shows as 0.
    const long before = peak_kib();
    const Rates library = library_client(peer.port(), size);
    const long growth = peak_kib() - before;
    peer.wait_for_closed(2);
    const Rates again = reference_client(peer.port(), size, "2");
    // The faster of the two reference runs becomes the baseline, separately for upload and for
    // download.
    reference.upload = std::max(reference.upload, again.upload);
    reference.download = std::max(reference.download, again.download);

    std::printf("files_bench: %lld MiB over loopback to the scripted peer\n",
                static_cast<long long>(mib));
    // A ratio above 1 means the library was faster than the reference.
    std::printf("  upload:   library %7.1f MiB/s, reference %7.1f MiB/s, ratio %.2f\n",
                library.upload, reference.upload, library.upload / reference.upload);
    std::printf("  download: library %7.1f MiB/s, reference %7.1f MiB/s, ratio %.2f\n",
                library.download, reference.download, library.download / reference.download);
    // growth is in KiB, so dividing by 1024 gives MiB.
    std::printf("  peak RSS growth during the library's transfers: %.1f MiB\n",
                static_cast<double>(growth) / 1024);
    return 0;
}
