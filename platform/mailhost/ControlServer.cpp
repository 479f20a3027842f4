#include "platform/mailhost/ControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

namespace {

bool fail(ns::Error* error, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.ControlServer", 1, message};
    return false;
}

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ControlServer::~ControlServer() { stop(); }

std::string ControlServer::unsafeFolderReason(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return folder + " does not exist";
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid != ::getuid()) return folder + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return folder + " is writable by other users";
    return "";
}

bool ControlServer::start(const std::string& socketPath, ns::Error* error) {
    const std::string folder = ns::deletingLastPathComponent(socketPath);
    if (std::string reason = unsafeFolderReason(folder); !reason.empty())
        return fail(error, "refusing the control socket: " + reason);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) return fail(error, "socket path too long: " + socketPath);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
            return fail(error,
                        "refusing the control socket: " + socketPath + " exists and is not a socket of this user");
        // A socket nobody answers on is left from an earlier run.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return fail(error, "another host answers on " + socketPath);
        ::unlink(socketPath.c_str());
    }

    listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFD_ < 0) return fail(error, std::string("socket: ") + std::strerror(errno));
    // Made private from its first moment, then set exactly.
    const mode_t oldMask = ::umask(0177);
    const int bound = ::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    const int bindErrno = errno;
    ::umask(oldMask);
    if (bound != 0 || ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listenFD_, 16) != 0) {
        const std::string reason = std::strerror(bound != 0 ? bindErrno : errno);
        ::close(listenFD_);
        listenFD_ = -1;
        return fail(error, "cannot listen on " + socketPath + ": " + reason);
    }
    path_ = socketPath;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ControlServer::stop() {
    if (listenFD_ < 0) return;
    stopping_ = true;
    ::shutdown(listenFD_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFD_);
    listenFD_ = -1;
    ::unlink(path_.c_str());
}

void ControlServer::acceptLoop() {
    while (!stopping_) {
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Connections live on their own threads; the host ends the process without waiting for them.
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void ControlServer::serve(int fd) {
    std::string buffer;
    bool overlong = false;
    char chunk[4096];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t newline; (newline = buffer.find('\n')) != std::string::npos;) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (overlong) {  // the end of a line already refused
                overlong = false;
                continue;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            CommandResult result;
            ns::performOnMainThread([&] { result = CommandRegistry::shared().run(line); }, true);
            const bool written = writeAll(fd, CommandRegistry::replyText(result) + "\n");
            if (result.quit) {
                ::close(fd);
                if (quitHandler_) quitHandler_();
                return;
            }
            if (!written) break;
        }
        if (buffer.size() > CommandRegistry::kMaxLineLength && !overlong) {
            buffer.clear();
            overlong = true;
            if (!writeAll(fd, CommandRegistry::replyText(CommandResult::failure("command too long")) + "\n")) break;
        } else if (overlong) {
            buffer.clear();
        }
    }
    ::close(fd);
}

}  // namespace mailhost
