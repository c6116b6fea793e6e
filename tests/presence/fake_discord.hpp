/*
 * Accepts connections on a Unix stream socket and keeps each complete frame it reads. One thread
 * accepts, and every accepted connection gets a thread of its own that reads frames in a loop and
 * answers the first one as the constructor was told. These threads meet the test's thread in
 * shared lists and counters under one mutex, and a condition variable wakes a test waiting for
 * frames or for closed connections. The socket listens once the constructor returns, so the object
 * has to exist before the client connects. Destruction ends all the threads and removes the socket
 * file.
 */
#pragma once
// A stand-in for the local Discord application: the real one cannot run here,
// so a Unix socket server speaking its frame format (8-byte header, JSON body)
// records what the client sends and answers the handshake as told.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravu2::test {

class FakeDiscord {
public:
    enum class Answer {
        Ready,       // a READY dispatch frame
        Silent,      // reads the handshake, never answers
        HugeFrame,   // announces a body of 4 GiB - 1 bytes and sends nothing more
    };
    struct Frame {
        std::uint32_t opcode;
        std::string body;
        // Throws nlohmann's parse error if the body is not valid JSON.
        nlohmann::json json() const { return nlohmann::json::parse(body); }
    };

    // The folder of `socket_path` must exist already, since bind creates the socket file but no
    // folders.
    FakeDiscord(const std::filesystem::path& socket_path, Answer answer = Answer::Ready)
        : path_(socket_path), answer_(answer) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(path_.c_str());
        // bind fails on a path that exists, even a stale socket file, hence the unlink before it.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("fake Discord socket: " + std::string(std::strerror(errno)));
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the sockets down wakes threads blocked in accept4 and recv, so that the joins can
    // finish. Client descriptors are closed after the joins, so no reader is left on a number the
    // system may hand out again.
    ~FakeDiscord() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        {
            std::lock_guard g(mutex_);
            for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        }
        thread_.join();
        // Joined outside the lock: a talker takes the mutex on its way out to count its connection
        // as closed, so joining under it would deadlock.
        std::vector<std::thread> talkers;
        {
            std::lock_guard g(mutex_);
            talkers.swap(talkers_);
        }
        for (auto& t : talkers) t.join();
        for (int c : clients_) ::close(c);
        ::unlink(path_.c_str());
    }

    // Frames of every connection so far, in arrival order.
    std::vector<Frame> frames() {
        // Returns a copy, so the caller can index it while talkers go on appending.
        std::lock_guard g(mutex_);
        return frames_;
    }
    int connections() {
        std::lock_guard g(mutex_);
        return connections_;
    }
    // Waits until `n` frames have arrived (false after `limit`).
    bool wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] { return frames_.size() >= n; });
    }
    // Waits until the client has closed its current connection.
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock g(mutex_);
        // Every accepted connection must have ended: with two accepted and one closed it goes on
        // waiting. The second condition stops 0 >= 0 from passing before anyone has connected.
        return cv_.wait_for(g, limit, [&] { return closed_ >= connections_ && connections_ > 0; });
    }

private:
    // A stream may deliver a frame in pieces, so it loops until `n` bytes are in. False means end
    // of stream or an error, even after part of the data.
    static bool read_all(int fd, void* buf, std::size_t n) {
        auto* p = static_cast<char*>(buf);
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }
    // `announced` is separate from the body's size so that a header can promise more than is sent.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    static void write_frame(int fd, std::uint32_t op, const std::string& body, std::uint32_t announced) {
        std::uint8_t h[8];
        for (int i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(op >> (8 * i));
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(announced >> (8 * i));
        (void)::send(fd, h, 8, MSG_NOSIGNAL);
        if (!body.empty()) (void)::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
    }
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard g(mutex_);
            clients_.push_back(c);
            ++connections_;
            talkers_.emplace_back([this, c] { talk(c); });
        }
    }
    void talk(int c) {
        bool first = true;
        for (;;) {
            std::uint8_t h[8];
            if (!read_all(c, h, 8)) break;
            std::uint32_t op = 0, len = 0;
            // Lowest byte first, whatever the host's order: 2c 01 00 00 gives 0x2c + 0x100 = 300.
            for (int i = 0; i < 4; ++i) op |= std::uint32_t(h[i]) << (8 * i), len |= std::uint32_t(h[4 + i]) << (8 * i);
            std::string body(len, '\0');
            if (len > 0 && !read_all(c, body.data(), len)) break;
            {
                std::lock_guard g(mutex_);
                // Stored before the answer goes out, so a client that has received READY finds its
                // handshake in frames().
                frames_.push_back({op, body});
            }
            cv_.notify_all();
            if (first) {
                first = false;
                if (answer_ == Answer::Ready)
                    {
                    const std::string ready = R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})";
                    write_frame(c, 1, ready, static_cast<std::uint32_t>(ready.size()));
                }
                else if (answer_ == Answer::HugeFrame)
                    write_frame(c, 1, "", 0xFFFFFFFFu);
            }
        }
        {
            std::lock_guard g(mutex_);
            ++closed_;
        }
        cv_.notify_all();
    }

    std::filesystem::path path_;
    Answer answer_;
    int fd_ = -1;
    std::thread thread_;
    // Guards the lists and the two counters below.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int> clients_;
    std::vector<std::thread> talkers_;
    std::vector<Frame> frames_;
    int connections_ = 0;
    int closed_ = 0;
};

}  // namespace ravu2::test
