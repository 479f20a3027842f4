#pragma once
// The control channel's Unix-domain socket. Each connection is read on a thread of its own, one
// line at a time; each line runs on the main run loop (CommandRegistry) and its reply goes back
// as one line. A client that goes away mid-command costs nothing but its reply.
//
// The socket is made mode 0600 inside a folder that must belong to this user and be writable by
// no one else; start() refuses otherwise, and refuses to replace anything at the socket's path
// but a stale socket of this user.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/foundation/Error.h"

namespace mailhost {

class ControlServer {
public:
    ~ControlServer();

    bool start(const std::string& socketPath, ns::Error* error = nullptr);
    // Closes the listening socket and removes its file.
    void stop();

    // Called (on a connection thread, after the reply is written) when a command asked to quit.
    void setQuitHandler(std::function<void()> handler) { quitHandler_ = std::move(handler); }

    // Why folder may not hold the socket: "" when it is a folder of this user writable by no one else.
    static std::string unsafeFolderReason(const std::string& folder);

private:
    void acceptLoop();
    void serve(int fd);

    std::string path_;
    int listenFD_ = -1;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::function<void()> quitHandler_;
};

}  // namespace mailhost
