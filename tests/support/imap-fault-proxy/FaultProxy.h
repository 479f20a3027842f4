#pragma once
// A loopback TCP proxy of the tests' own, between the host's IMAP connection and a peer server. It
// relays bytes both ways and carries out faults, each once, at a chosen point of the traffic:
//   - cut: after the text `after` went to the server, when `pattern` shows in the chosen direction,
//     the bytes up to the pattern's start plus `keep` go on, then both sides of that connection are
//     closed (keep = 0 cuts just before the pattern; a keep past the pattern cuts later, for
//     example inside an APPEND literal); with `beforeTaggedAnswer` the cut falls instead just
//     before the server's tagged answer to the command whose line holds `after` (every untagged
//     line of its answer goes on whole), on that command's connection;
//   - refuse: the client's command line holding `pattern` never reaches the server; the client gets
//     "<tag> NO [CORVANE-PROXY] refused" (an APPEND then sends no literal);
//   - delay: the bytes holding the pattern go on after a pause (at most five seconds);
//   - call: a function runs on the proxy's thread before those bytes go on (another client's work
//     that must happen exactly then);
//   - hold: the bytes up to the pattern's start plus `keep` go on, and nothing more in that
//     direction of that connection ever does, while the connection stays open (a stalled server).
// One thread serves everything with poll(); every wait is bounded, and the proxy stops by itself
// when it goes, or at the latest after `lifetime` (its connections closed then).
//
//   cvtest::FaultProxy proxy(peer.port());
//   proxy.add({.action = cvtest::FaultProxy::Action::Cut, .after = "APPEND", .pattern = "}\r\n", .keep = 40});
//   ... connect to proxy.port() ...
//   EXPECT_TRUE(proxy.fired(0));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cvtest {

class FaultProxy {
public:
    enum class Action { Cut, Refuse, Delay, Call, Hold };
    enum class Direction { ToServer, ToClient };
    struct Fault {
        Action action = Action::Cut;
        // Armed once this text went from the client to the server ("" = at once).
        std::string after{};
        // What sets it off, searched in `direction`'s bytes that came after the arming.
        std::string pattern{};
        Direction direction = Direction::ToServer;
        size_t keep = 0;                  // Cut: bytes from the pattern's start that still go on
        bool beforeTaggedAnswer = false;  // Cut: pattern, direction and keep follow from `after`'s line
        std::chrono::milliseconds delay{0};
        std::function<void()> call{};
    };

    explicit FaultProxy(uint16_t serverPort, std::chrono::seconds lifetime = std::chrono::seconds(300))
        : serverPort_(serverPort), deadline_(std::chrono::steady_clock::now() + lifetime) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener_ >= 0) close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultProxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& link : links_) closeLink(link);
        if (listener_ >= 0) close(listener_);
    }
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    bool started() const { return port_ != 0; }
    uint16_t port() const { return port_; }

    // Adds a fault; answers its index for fired().
    size_t add(Fault fault) {
        std::lock_guard guard(lock_);
        faults_.push_back({std::move(fault)});
        return faults_.size() - 1;
    }
    bool fired(size_t index) const {
        std::lock_guard guard(lock_);
        return index < faults_.size() && faults_[index].fired;
    }
    size_t connections() const { return accepted_.load(); }
    // What clients sent, every connection's bytes in arrival order (the first 4 MB).
    std::string clientText() const {
        std::lock_guard guard(lock_);
        return clientText_;
    }

private:
    struct Armed {
        Fault fault;
        bool armed = false;
        bool fired = false;
        bool pending = false;  // a cut whose point is not reached yet
        uint64_t from = 0;     // absolute offset in the fault's direction where the search starts
        uint64_t afterFrom = 0;
        std::map<const void*, uint64_t> afterFromByLink{};  // a hold's, per connection
        const void* link = nullptr;                         // the only connection it looks at (null: any)
    };
    struct Stream {
        std::string tail;    // the last bytes seen, for patterns across reads
        uint64_t total = 0;  // bytes seen so far
        uint64_t swallow = 0;
        bool held = false;  // a hold fired: nothing more goes on
    };
    struct Link {
        int client = -1;
        int server = -1;
        Stream streams[2];  // by Direction
        bool closed = false;
    };
    static constexpr size_t kTail = 64 * 1024;
    static constexpr size_t kClientTextLimit = 4 * 1024 * 1024;

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    static void closeLink(Link& link) {
        if (link.client >= 0) close(link.client);
        if (link.server >= 0) close(link.server);
        link.client = link.server = -1;
        link.closed = true;
    }
    static bool sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void accept() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(serverPort_);
        if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (server >= 0) close(server);
            close(client);
            return;
        }
        Link link;
        link.client = client;
        link.server = server;
        links_.push_back(std::move(link));
        ++accepted_;
    }

    // Relays one read of `direction`, carrying out the faults it sets off.
    void relay(Link& link, Direction direction) {
        const int from = direction == Direction::ToServer ? link.client : link.server;
        const int to = direction == Direction::ToServer ? link.server : link.client;
        char buffer[16384];
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closeLink(link);
            return;
        }
        std::string chunk(buffer, static_cast<size_t>(n));
        Stream& stream = link.streams[static_cast<int>(direction)];
        if (stream.held) return;
        if (stream.swallow > 0) {
            const size_t gone = static_cast<size_t>(std::min<uint64_t>(stream.swallow, chunk.size()));
            stream.swallow -= gone;
            chunk.erase(0, gone);
        }
        if (direction == Direction::ToServer) {
            std::lock_guard guard(lock_);
            if (clientText_.size() < kClientTextLimit)
                clientText_ += chunk.substr(0, kClientTextLimit - clientText_.size());
        }
        const uint64_t start = stream.total;
        stream.tail += chunk;
        stream.total += chunk.size();
        if (stream.tail.size() > kTail) stream.tail.erase(0, stream.tail.size() - kTail);
        const uint64_t tailStart = stream.total - stream.tail.size();

        std::unique_lock guard(lock_);
        for (auto& entry : faults_) {
            if (entry.fired || entry.pending) continue;
            if (!entry.armed && direction == Direction::ToServer) {
                // A hold watches one connection: where its `after` went, its own offsets count.
                const bool own = entry.fault.action == Action::Hold;
                const uint64_t afterFrom = own ? entry.afterFromByLink[&link] : entry.afterFrom;
                const size_t at =
                    entry.fault.after.empty()
                        ? 0
                        : stream.tail.find(entry.fault.after,
                                           static_cast<size_t>(std::max(afterFrom, tailStart) - tailStart));
                if (at != std::string::npos) {
                    entry.armed = true;
                    if (own) entry.link = &link;
                    const uint64_t armedAt = tailStart + at + entry.fault.after.size();
                    entry.from = entry.fault.direction == Direction::ToServer
                                     ? armedAt
                                     : link.streams[static_cast<int>(Direction::ToClient)].total;
                    if (entry.fault.beforeTaggedAnswer) {
                        // The tag starts the command's line; its answer is the line starting with it.
                        const size_t lineStart = stream.tail.rfind('\n', at);
                        const size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
                        const size_t space = stream.tail.find(' ', begin);
                        entry.fault.pattern = "\r\n" + stream.tail.substr(begin, space - begin) + " ";
                        entry.fault.direction = Direction::ToClient;
                        entry.fault.keep = 2;
                        entry.link = &link;
                        // The line end before it may have come already (an answer with no untagged lines).
                        const uint64_t toClient = link.streams[static_cast<int>(Direction::ToClient)].total;
                        entry.from = toClient >= 2 ? toClient - 2 : 0;
                    }
                }
            }
            if (!entry.armed) {
                if (entry.fault.after.size() > 1 && direction == Direction::ToServer) {
                    const uint64_t from = stream.total - std::min<uint64_t>(stream.total, entry.fault.after.size() - 1);
                    (entry.fault.action == Action::Hold ? entry.afterFromByLink[&link] : entry.afterFrom) = from;
                }
                continue;
            }
            if (entry.fault.direction != direction || (entry.link && entry.link != &link)) continue;
            const size_t at =
                stream.tail.find(entry.fault.pattern, static_cast<size_t>(std::max(entry.from, tailStart) - tailStart));
            if (at == std::string::npos) {
                if (entry.fault.pattern.size() > 1)
                    entry.from = std::max(
                        entry.from, stream.total - std::min<uint64_t>(stream.total, entry.fault.pattern.size() - 1));
                continue;
            }
            const uint64_t match = tailStart + at;
            switch (entry.fault.action) {
                case Action::Cut: {
                    const uint64_t cut = match + entry.fault.keep;
                    if (cut > stream.total) {
                        // Cut in a later read: the pattern is found, the cut point is not reached yet.
                        entry.pending = true;
                        cutAt_.push_back({&link, direction, cut, &entry});
                        break;
                    }
                    entry.fired = true;
                    const size_t pass = cut > start ? static_cast<size_t>(cut - start) : 0;
                    guard.unlock();
                    sendAll(to, chunk.data(), std::min(pass, chunk.size()));
                    closeLink(link);
                    return;
                }
                case Action::Refuse: {
                    if (direction != Direction::ToServer) break;
                    entry.fired = true;
                    const size_t lineStart = stream.tail.rfind('\n', at);
                    const size_t begin = lineStart == std::string::npos ? 0 : lineStart + 1;
                    const size_t lineEnd = stream.tail.find("\r\n", at);
                    const std::string line = stream.tail.substr(
                        begin, (lineEnd == std::string::npos ? stream.tail.size() : lineEnd) - begin);
                    const std::string tag = line.substr(0, line.find(' '));
                    // A non-synchronising literal follows at once and must not reach the server.
                    const size_t open = line.rfind('{');
                    if (open != std::string::npos && line.size() > open + 2 && line[line.size() - 2] == '+')
                        stream.swallow = std::strtoull(line.c_str() + open + 1, nullptr, 10);
                    // The rest of this read is that literal's start (a client waiting for "+" sends
                    // nothing more).
                    const uint64_t lineAt = tailStart + begin;
                    const uint64_t lineAfter = lineEnd == std::string::npos ? stream.total : tailStart + lineEnd + 2;
                    stream.swallow -= std::min<uint64_t>(stream.swallow, stream.total - lineAfter);
                    guard.unlock();
                    if (lineAt > start) sendAll(to, chunk.data(), static_cast<size_t>(lineAt - start));
                    const std::string reply = tag + " NO [CORVANE-PROXY] refused\r\n";
                    sendAll(link.client, reply.data(), reply.size());
                    return;
                }
                case Action::Hold: {
                    if (match + entry.fault.keep > stream.total) break;  // a later read holds the rest
                    entry.fired = true;
                    stream.held = true;
                    const uint64_t pass = match + entry.fault.keep;
                    guard.unlock();
                    if (pass > start) sendAll(to, chunk.data(), static_cast<size_t>(pass - start));
                    return;
                }
                case Action::Delay:
                    entry.fired = true;
                    guard.unlock();
                    std::this_thread::sleep_for(std::min(entry.fault.delay, std::chrono::milliseconds(5000)));
                    guard.lock();
                    break;
                case Action::Call: {
                    entry.fired = true;
                    auto call = entry.fault.call;
                    guard.unlock();
                    if (call) call();
                    guard.lock();
                    break;
                }
            }
        }
        // Cuts whose point a later read reaches.
        for (auto it = cutAt_.begin(); it != cutAt_.end(); ++it) {
            if (it->link != &link || it->direction != direction || it->at > stream.total) continue;
            it->fault->fired = true;
            const size_t pass = it->at > start ? static_cast<size_t>(it->at - start) : 0;
            cutAt_.erase(it);
            guard.unlock();
            sendAll(to, chunk.data(), std::min(pass, chunk.size()));
            closeLink(link);
            return;
        }
        guard.unlock();
        if (!sendAll(to, chunk.data(), chunk.size())) closeLink(link);
    }

    void serve() {
        constexpr short kReady = POLLIN | POLLHUP | POLLERR;
        while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            std::vector<Link*> polled;
            for (auto& link : links_) {
                if (link.closed) continue;
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
                polled.push_back(&link);
            }
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0; i < polled.size(); ++i) {
                Link& link = *polled[i];
                if (fds[1 + 2 * i].revents & kReady) relay(link, Direction::ToServer);
                if (!link.closed && (fds[2 + 2 * i].revents & kReady)) relay(link, Direction::ToClient);
            }
            if (fds[0].revents & POLLIN) accept();
        }
        // At the end of its lifetime the proxy ends its connections and stops listening, so a client
        // it held fails rather than waiting on a link nobody serves.
        if (stop_) return;
        for (auto& link : links_) closeLink(link);
        close(listener_);
        listener_ = -1;
    }

    struct PendingCut {
        Link* link;
        Direction direction;
        uint64_t at;
        Armed* fault;
    };

    uint16_t serverPort_;
    uint16_t port_ = 0;
    int listener_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    mutable std::mutex lock_;
    std::deque<Armed> faults_;  // deques: pointers to their elements stay valid as they grow
    std::string clientText_;
    std::vector<PendingCut> cutAt_;
    std::deque<Link> links_;  // only the proxy's thread touches them (and the destructor after it)
    std::thread thread_;
};

}  // namespace cvtest
