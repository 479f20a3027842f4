// The Exchange request's road: Basic credentials over plain http go to a loopback peer only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/mail/ews/SOAPRequest.h"

namespace {

// One of this machine's own addresses that is not a loopback one, when it has any.
std::optional<std::string> nonLoopbackAddress() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
        // An interface may come without an address, so the pointer is tested before its family is
        // read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text)) found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// An HTTP peer on every address of the machine: keeps the head of each request it gets and answers
// it with an empty 200, until stopped.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Listening on every address lets one peer be reached by both the outside and the loopback
        // address, so a refusal can't be put down to nobody listening. The port stays 0, which has
        // the kernel pick a free one.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t length = sizeof address;
        // getsockname reads back the port the kernel picked. If any step fails, port_ stays 0 and
        // no thread starts, which the test catches by asserting a port above 0.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(stop_) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Started last, in the constructor's body, when lock_ and heads_ are already constructed
        // although they are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        if (thread_.joinable()) {
            // The byte makes the pipe readable and so wakes the poll in serve(), which otherwise
            // waits without a timeout. The join comes before the descriptors are closed, so the
            // thread never polls a closed one.
            if (::write(stop_[1], "x", 1) < 0) ADD_FAILURE() << "the peer could not be stopped";
            thread_.join();
        }
        for (int fd : {listener_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    int port() const { return port_; }
    std::string heads() {
        std::lock_guard guard(lock_);
        return heads_;
    }

private:
    void serve() {
        for (;;) {
            pollfd waits[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // The stop pipe is looked at before the listener, so a stop wins over a connection
            // that is ready at the same time.
            if (::poll(waits, 2, -1) < 0 || waits[1].revents) return;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            std::string request;
            char buffer[4096];
            // The head may arrive in several pieces, so reading goes on until its closing empty
            // line, or until the client closes or an error ends it.
            for (ssize_t n;
                 request.find("\r\n\r\n") == std::string::npos && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;)
                request.append(buffer, static_cast<size_t>(n));
            {
                // Stored before the answer is sent, so a client that has its answer can already
                // find its request in heads().
                std::lock_guard guard(lock_);
                heads_ += request.substr(0, request.find("\r\n\r\n")) + "\n";
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            if (::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) ADD_FAILURE() << "no answer sent";
            ::shutdown(peer, SHUT_WR);
            // Takes in the rest of the request until the client closes. Closing with unread bytes
            // could reset the connection and cost the client its answer.
            while (::recv(peer, buffer, sizeof buffer, 0) > 0) {}
            ::close(peer);
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::string heads_;
};

TEST(SOAPRequest, BasicCredentialsGoOverPlainHTTPOnlyToALoopbackPeer) {
    const auto outside = nonLoopbackAddress();
    if (!outside) GTEST_SKIP() << "this machine has no address but loopback ones";
    Peer peer;
    ASSERT_GT(peer.port(), 0);
    auto send = [&](const std::string& host, ns::Error* error) {
        mail::ews::SOAPEndpoint endpoint;
        endpoint.url = "http://" + host + ":" + std::to_string(peer.port()) + "/EWS/Exchange.asmx";
        endpoint.user = "alice";
        endpoint.password = "s3cret";
        return mail::ews::sendSOAP(mail::ews::SOAPRequest::make(endpoint, "GetItem", "<Envelope/>"), error);
    };

    ns::Error error;
    EXPECT_FALSE(send(*outside, &error)) << "sent to " << *outside;
    EXPECT_NE(error.message.find("only spoken to a loopback address"), std::string::npos) << error.message;
    EXPECT_EQ(peer.heads(), "") << "nothing reached the peer";

    // The same peer on a loopback address gets the request, credentials and all.
    ns::Error none;
    EXPECT_TRUE(send("127.0.0.1", &none)) << none.message;
    EXPECT_NE(peer.heads().find("Authorization: Basic "), std::string::npos) << peer.heads();
}

}  // namespace
