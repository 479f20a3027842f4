#pragma once
// A tiny HTTP server on 127.0.0.1 (an ephemeral port) for fetch tests. Each connection gets the
// current answer: a status and body, or a connection that is held open unanswered until the server
// stops (a server too slow for the client's time-out), or an endless body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace listfiletest {

class LoopbackHTTPServer {
public:
    enum class Mode { Answer, Hold, Endless };

    LoopbackHTTPServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackHTTPServer() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        for (auto& t : handlers_) t.join();
    }

    std::string url(const std::string& path = "/keywords.plist") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    void answer(int status, std::string body) {
        std::lock_guard<std::mutex> guard(mutex_);
        mode_ = Mode::Answer;
        status_ = status;
        body_ = std::move(body);
    }
    void setMode(Mode mode) {
        std::lock_guard<std::mutex> guard(mutex_);
        mode_ = mode;
    }
    int requests() const { return requests_.load(); }

private:
    void acceptLoop() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard<std::mutex> guard(mutex_);
            if (stopping_) {
                close(client);
                return;
            }
            handlers_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<size_t>(n));
        }
        ++requests_;
        std::unique_lock<std::mutex> lock(mutex_);
        const Mode mode = mode_;
        if (mode == Mode::Hold) {
            released_.wait(lock, [this] { return stopping_; });
        } else if (mode == Mode::Endless) {
            lock.unlock();
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
            sendAll(client, head);
            const std::string chunk(16 * 1024, 'x');
            while (sendAll(client, chunk)) {}
        } else {
            const std::string body = body_;
            const int status = status_;
            lock.unlock();
            const std::string head = "HTTP/1.1 " + std::to_string(status) + (status < 400 ? " OK" : " Error") +
                                     "\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\nContent-Type: application/x-plist\r\nConnection: close\r\n\r\n";
            sendAll(client, head + body);
        }
        close(client);
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    Mode mode_ = Mode::Answer;
    int status_ = 200;
    std::string body_;
    std::atomic<int> requests_{0};
};

}  // namespace listfiletest
