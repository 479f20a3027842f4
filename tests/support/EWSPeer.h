#pragma once
// tests/support/ews-peer for one test: a loopback Exchange peer with its items in
// "<folder>/items.json", scripted faults in "<folder>/faults.json" and a request log. The password
// file ("<folder>/password", mode 0600) and the user are the peer's and the account's. Stopped by
// its pid when the object goes.
#include "corvane/BuildPaths.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/foundation/Task.h"

namespace cvtest {

class EWSPeer {
public:
    static bool available() { return ns::Task::run("/bin/sh", {"-c", "command -v python3"}).exitStatus == 0; }

    EWSPeer(std::string folder, const ns::Value& items, std::string user = "tester")
        : folder_(std::move(folder)), user_(std::move(user)) {
        std::filesystem::create_directories(folder_);
        setItems(items);
        { std::ofstream(passwordFile()) << "peer-secret\n"; }
        ::chmod(passwordFile().c_str(), 0600);
        start(0);
    }
    ~EWSPeer() { stop(); }

    // The peer killed (SIGKILL, by its pid): its port refuses connections until start().
    void kill() {
        if (task_ && task_->isRunning()) ::kill(task_->processIdentifier(), SIGKILL);
        stop();
    }
    // Started again on the port it had; false when it did not come up within the deadline.
    bool restart() {
        stop();
        const int port = port_;
        return start(port) && port_ == port;
    }
    EWSPeer(const EWSPeer&) = delete;
    EWSPeer& operator=(const EWSPeer&) = delete;

    bool running() const { return port_ != 0; }
    int port() const { return port_; }
    const std::string& user() const { return user_; }
    std::string passwordFile() const { return folder_ + "/password"; }

    // The peer reads its items at every request and replaces the file after each change.
    ns::Value items() const {
        std::ifstream in(folder_ + "/items.json");
        auto value = ns::parseJSON(std::string((std::istreambuf_iterator<char>(in)), {}));
        return value ? (*value)["items"] : ns::Value();
    }
    void setItems(const ns::Value& items) const {
        const std::string tmp = folder_ + "/items.json.tmp";
        std::ofstream(tmp) << ns::toJSON(ns::Value(ns::Dictionary{{"items", items}}));
        std::filesystem::rename(tmp, folder_ + "/items.json");
    }
    // Another client's change of one item's categories, as the peer keeps them between requests.
    void setCategories(const std::string& id, const std::vector<std::string>& categories) const {
        ns::Array items = this->items().asArray();
        for (auto& item : items)
            if (item["id"].stringValue() == id)
                (*item.mutableDictionary())["categories"] = ns::Value(ns::Array(categories.begin(), categories.end()));
        setItems(ns::Value(items));
    }
    // operation name → a response code, "http500" or "drop"; an empty map clears the faults.
    void setFaults(const ns::Dictionary& faults) const {
        std::ofstream(folder_ + "/faults.json") << ns::toJSON(ns::Value(faults));
    }
    std::string requests() const {
        std::ifstream in(folder_ + "/requests.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    bool start(int port) {
        {
            std::lock_guard lock(mutex_);
            port_ = 0;
            ended_ = false;
        }
        std::vector<std::string> arguments{"--dir", folder_, "--user", user_, "--password-file", passwordFile()};
        if (port != 0) arguments.insert(arguments.end(), {"--port", std::to_string(port)});
        task_ = std::make_unique<ns::Task>(std::string(CORVANE_SOURCE_DIR) + "/tests/support/ews-peer", arguments);
        task_->onStdoutLine([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
            ready_.notify_all();
        });
        task_->onTermination([this] {
            std::lock_guard lock(mutex_);
            ended_ = true;
            ready_.notify_all();
        });
        if (!task_->launch()) return false;
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, std::chrono::seconds(60), [this] { return port_ != 0 || ended_; }) && port_ != 0;
    }
    void stop() {
        if (task_ && task_->isRunning()) task_->terminate();
        if (task_) task_->waitUntilExit();
    }

    std::string folder_;
    std::string user_;
    std::unique_ptr<ns::Task> task_;
    std::mutex mutex_;
    std::condition_variable ready_;
    int port_ = 0;
    bool ended_ = false;
};

}  // namespace cvtest
