#pragma once
// A Dovecot IMAP server of the test's own: started by the fixture in a temporary folder with a
// configuration written there (127.0.0.1 on a free port, no TLS, a passwd-file holding a generated
// password in a 0600 file, maildir unless asked otherwise, no fsync), run as the user running the
// tests (under root: the unprivileged system user "dovecot", else "nobody", who then owns the
// folder), and stopped by its process id, or when the thread that started it ends (start it on the
// test's own thread). Debian's own service and configuration are never touched.
//
//   cvtest::DovecotPeer peer;
//   if (!peer.started()) CV_PEER_MISSING(peer.whyNot());
//
// A benchmark may choose another mailbox format: maildir lists a large folder again after every
// change, which makes the server, not its client, the measure; sdbox keeps one file per message
// under an index and does not; mdbox keeps many messages per file, so an expunge removes no file
// (the space is reclaimed later by a purge).
//
//   cvtest::DovecotPeer peer(cvtest::DovecotPeer::Format::Sdbox);
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/foundation/Value.h"

namespace cvtest {

class DovecotPeer {
public:
    static constexpr const char* kProgram = "/usr/sbin/dovecot";
    static bool installed() { return access(kProgram, X_OK) == 0; }

    enum class Format { Maildir, Sdbox, Mdbox };

    // `separator`: the hierarchy separator the server shows ("/"; 0: the mailbox format's own, "."
    // for maildir).
    explicit DovecotPeer(Format format = Format::Maildir, char separator = 0) : format_(format), separator_(separator) {
        if (!installed()) {
            why_ = "dovecot-imapd is not installed (scripts/setup installs it)";
            return;
        }
        char templ[] = "/tmp/cv-dovecot-XXXXXX";
        if (!mkdtemp(templ)) {
            why_ = "no temporary folder";
            return;
        }
        dir_ = templ;
        password_ = randomHex(24);
        if (!chooseIdentity()) return;
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) start();
    }
    ~DovecotPeer() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    DovecotPeer(const DovecotPeer&) = delete;
    DovecotPeer& operator=(const DovecotPeer&) = delete;

    bool started() const { return started_; }
    const std::string& whyNot() const { return why_; }
    uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& folder() const { return dir_; }
    // The host's account entry for this server, named `name`; its password is written to
    // `passwordFile`, made readable by its owner only.
    ns::Dictionary accountEntry(const std::string& passwordFile, const std::string& name = "Work") const {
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
    std::string log() const { return readAll(dir_ + "/dovecot.log") + readAll(dir_ + "/stderr.log"); }

    // Stops the server (every connection it serves ends) and starts it again on the same port,
    // with the mail it held; true once it greets again.
    bool restart() {
        stop();
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) start(port_);
        return started_;
    }

    void stop() {
        if (pid_ <= 0) return;
        // The server's own process group: the master and every process serving a connection.
        kill(-pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        started_ = false;
    }

private:
    static std::string randomHex(size_t n) {
        std::string out;
        std::ifstream random("/dev/urandom", std::ios::binary);
        const char* digits = "0123456789abcdef";
        while (out.size() < n) out += digits[static_cast<unsigned char>(random.get()) % 16];
        return out;
    }
    static std::string readAll(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool chooseIdentity() {
        uid_ = getuid();
        gid_ = getgid();
        if (uid_ == 0) {
            const passwd* pw = getpwnam("dovecot");
            if (!pw) pw = getpwnam("nobody");
            if (!pw) {
                why_ = "no unprivileged user to run dovecot as";
                return false;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
        const passwd* pw = getpwuid(uid_);
        const group* gr = getgrgid(gid_);
        if (!pw || !gr) {
            why_ = "the test user has no name";
            return false;
        }
        runAs_ = pw->pw_name;
        group_ = gr->gr_name;
        return true;
    }

    static uint16_t freePort() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        uint16_t port = 0;
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(s);
        return port;
    }

    void writeFiles() {
        for (const char* sub : {"run", "state", "mail", "home"}) std::filesystem::create_directories(dir_ + "/" + sub);
        std::ofstream(dir_ + "/passwd") << user_ << ":{PLAIN}" << password_ << "\n";
        chmod((dir_ + "/passwd").c_str(), 0600);
        const std::string d = dir_;
        std::ofstream conf(dir_ + "/dovecot.conf");
        conf << "protocols = imap\nlisten = 127.0.0.1\nbase_dir = " << d << "/run\nstate_dir = " << d
             << "/state\ninstance_name = cvtest-" << port_ << "\nlog_path = " << d << "/dovecot.log\n"
             << "ssl = no\ndisable_plaintext_auth = no\nauth_mechanisms = plain login\n"
             << "default_internal_user = " << runAs_ << "\ndefault_internal_group = " << group_
             << "\ndefault_login_user = " << runAs_ << "\nfirst_valid_uid = 1\n"
             << "mail_location = "
             << (format_ == Format::Sdbox   ? "sdbox:"
                 : format_ == Format::Mdbox ? "mdbox:"
                                            : "maildir:")
             << d << "/mail/%u\nmail_fsync = never\n"
             << (separator_ ? std::string("namespace inbox {\n  inbox = yes\n  separator = ") + separator_ + "\n}\n"
                            : std::string())
             << "protocol imap {\n  mail_max_userip_connections = 100\n}\n"
             << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/passwd\n}\n"
             << "userdb {\n  driver = static\n  args = uid=" << uid_ << " gid=" << gid_ << " home=" << d
             << "/home/%u\n}\n"
             << "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = "
             << port_ << "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
             << "service anvil {\n  chroot =\n}\n";
        conf.close();
        if (getuid() == 0) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
                if (lchown(entry.path().c_str(), uid_, gid_) != 0) why_ = "cannot hand the folder over";
            if (chown(dir_.c_str(), uid_, gid_) != 0) why_ = "cannot hand the folder over";
        }
    }

    bool greets() const {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char greeting[5] = {};
            ok = recv(s, greeting, 4, MSG_WAITALL) == 4 && std::string(greeting) == "* OK";
        }
        close(s);
        return ok;
    }

    void start(uint16_t port = 0) {
        port_ = port != 0 ? port : freePort();
        if (port_ == 0) {
            why_ = "no free port";
            return;
        }
        writeFiles();
        const std::string conf = dir_ + "/dovecot.conf";
        const std::string errors = dir_ + "/stderr.log";
        const bool dropPrivileges = getuid() == 0;
        const uid_t uid = uid_;
        const gid_t gid = gid_;
        const pid_t testProcess = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (dropPrivileges && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
            // A test process that dies (a crash, a timeout) takes its server with it; set after the
            // change of user, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != testProcess) _exit(125);
            execl(kProgram, "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            why_ = "fork failed";
            return;
        }
        // Awaits the greeting; a server that ends (a port taken meanwhile) is started again.
        for (int i = 0; i < 1200; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                why_ = "dovecot ended at start:\n" + log();
                return;
            }
            if (greets()) {
                started_ = true;
                why_.clear();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        why_ = "dovecot did not greet:\n" + log();
        stop();
    }

    Format format_ = Format::Maildir;
    char separator_ = 0;
    std::string dir_;
    std::string user_ = "corvane";
    std::string password_;
    std::string runAs_, group_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
    std::string why_;
};

}  // namespace cvtest
