#pragma once
// A Gmail-like IMAP server of the test's own: hoodiecrow (tests/peers/gmail, installed by
// scripts/setup) on 127.0.0.1 with ENABLE, CONDSTORE, UIDPLUS, SPECIAL-USE, LITERALPLUS and
// X-GM-EXT-1, its storage the JSON the test gives, a generated password in a 0600 file. The
// server ends when the pipe to its standard input closes (and is stopped by its process id).
//
//   cvtest::GmailPeer peer(storageJSON);
//   if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Value.h"

namespace cvtest {

class GmailPeer {
public:
    explicit GmailPeer(const std::string& storageJSON) {
        // The build's source folder, unless the environment names another (a test that checks the
        // answer to a missing peer points it at a folder without one).
        const char* source = std::getenv("CORVANE_SOURCE_DIR");
        const std::string peerDir = std::string(source && *source ? source : CORVANE_SOURCE_DIR) + "/tests/peers/gmail";
        if (access("/usr/bin/node", X_OK) != 0 ||
            !std::filesystem::exists(peerDir + "/node_modules/hoodiecrow-imap/package.json")) {
            why_ = "the Gmail test peer is not installed (scripts/setup installs it)";
            return;
        }
        char templ[] = "/tmp/cv-gmailpeer-XXXXXX";
        if (!mkdtemp(templ)) {
            why_ = "no temporary folder";
            return;
        }
        dir_ = templ;
        std::ifstream random("/dev/urandom", std::ios::binary);
        for (int i = 0; i < 20; ++i) password_ += "0123456789abcdef"[static_cast<unsigned char>(random.get()) % 16];
        std::ofstream(dir_ + "/storage.json") << storageJSON;
        std::ofstream(dir_ + "/password") << password_;
        chmod((dir_ + "/password").c_str(), 0600);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            why_ = "no pipes";
            return;
        }
        const std::string script = peerDir + "/server.js";
        const std::string storage = dir_ + "/storage.json";
        const std::string password = dir_ + "/password";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/node", "node", script.c_str(), storage.c_str(), user_.c_str(), password.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        // The first line it writes names its port; an end of output before it is a failed start.
        std::string line;
        char c = 0;
        while (line.size() < 64 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.rfind("port ", 0) == 0) {
            port_ = static_cast<uint16_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
            started_ = port_ != 0;
        }
        if (!started_) {
            why_ = "the Gmail test peer did not start: " + line;
            stop();
        }
    }
    ~GmailPeer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    GmailPeer(const GmailPeer&) = delete;
    GmailPeer& operator=(const GmailPeer&) = delete;

    bool started() const { return started_; }
    const std::string& whyNot() const { return why_; }
    uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    // An IMAP account entry of the host's accounts file for this server (the password written to
    // an owner-only file at passwordFile).
    ns::Dictionary accountEntry(const std::string& passwordFile, const std::string& name = "Gmail") const {
        const int fd = ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string line = password_ + "\n";
            [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
            ::close(fd);
        }
        return {{"kind", ns::Value("IMAP")},
                {"name", ns::Value(name)},
                {"folder", ns::Value(name)},
                {"host", ns::Value("127.0.0.1")},
                {"port", ns::Value(static_cast<int64_t>(port_))},
                {"user", ns::Value(user_)},
                {"passwordFile", ns::Value(passwordFile)}};
    }

    void stop() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ <= 0) return;
        int status = 0;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        started_ = false;
    }

private:
    std::string dir_;
    std::string user_ = "corvane@gmail.example";
    std::string password_;
    std::string why_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    uint16_t port_ = 0;
    bool started_ = false;
};

}  // namespace cvtest
