/*
 * Starts the server script as a child process and blocks in the constructor until the script
 * prints its port, the process ends or a minute passes. Two task callbacks pass the port or the
 * end of the process to that wait, under one mutex and condition variable. A test checks running()
 * first, then builds addresses from the port. Served files, redirects and the request log pass
 * between test and script as plain files in the folder.
 */
#pragma once
// scripts/test-update-server for one test: an HTTPS peer on 127.0.0.1 with a CA of its own
// ("<folder>/tls/ca.pem"), files from "<folder>/www", a request log and scripted redirects. Stopped
// by its pid when the object goes.
#include "corvane/BuildPaths.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/Task.h"

namespace cvtest {

class UpdateServer {
public:
    // Whether python3 and openssl are there to run it.
    static bool available() {
        return ns::Task::run("/bin/sh", {"-c", "command -v python3 && command -v openssl"}).exitStatus == 0;
    }

    explicit UpdateServer(std::string folder) : folder_(std::move(folder)) {
        // serve() writes below this folder and an output stream makes no folders, so it has to
        // exist first.
        std::filesystem::create_directories(folder_ + "/www");
        task_ = std::make_unique<ns::Task>(std::string(CORVANE_SOURCE_DIR) + "/scripts/test-update-server",
                                           std::vector<std::string>{"--dir", folder_});
        task_->onStdoutLine([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            // "port 8443" leaves "8443"; other lines wake the waiter, which goes back to sleep
            // while its condition is false.
            if (line.rfind("port ", 0) == 0) port_ = line.substr(5);
            ready_.notify_all();
        });
        // Without this a script that dies before printing a port would cost the full 60 seconds.
        task_->onTermination([this] {
            std::lock_guard lock(mutex_);
            ended_ = true;
            ready_.notify_all();
        });
        if (!task_->launch()) return;
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::seconds(60), [this] { return !port_.empty() || ended_; });
    }
    ~UpdateServer() {
        if (task_ && task_->isRunning()) task_->terminate();
        if (task_) task_->waitUntilExit();
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // True once a port was announced; nothing clears it when the process ends.
    bool running() const { return !port_.empty(); }
    const std::string& port() const { return port_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
    std::string caFile() const { return folder_ + "/tls/ca.pem"; }
    void serve(const std::string& path, const std::string& body) const {
        std::ofstream(folder_ + "/www" + path, std::ios::binary) << body;
    }
    // Replaces the whole file at each call. The texts go in unescaped, so they must hold no
    // quotes, backslashes or control characters.
    void redirect(const std::map<std::string, std::string>& map) const {
        std::ofstream out(folder_ + "/redirects.json");
        out << "{";
        bool first = true;
        for (const auto& [from, to] : map) {
            out << (first ? "" : ",") << "\"" << from << "\": \"" << to << "\"";
            first = false;
        }
        out << "}";
    }
    std::string requests() const {
        std::ifstream in(folder_ + "/requests.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    std::string folder_;
    std::unique_ptr<ns::Task> task_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string port_;
    bool ended_ = false;
};

}  // namespace cvtest
