#pragma once
// A viewer for the viewer's tests: the host's MessageViewer with the plug-in's hooks, a message
// list (table manager, table, content controller) over library messages with tag records, the
// selection, an undo manager and a window, all as the host answers them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/appkit/UndoManager.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/mail/MessageViewer.h"
#include "platform/mail/MessageViewerPeriphery.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Implementation.h"
#include "src/viewer/MessageViewer_CV.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"

namespace viewertest {

struct World {
    std::shared_ptr<mail::TableViewManager> manager;
    std::shared_ptr<appkit::UndoManager> undo;
    std::shared_ptr<appkit::Window> window;
    mail::MessageList selection;
};
inline World& world() {
    static World w;
    return w;
}

// The host viewer's answers (added once to the host class).
inline void addViewerAnswers() {
    static const bool once = [] {
        mail::registerViewerPeripheryMethods();
        objc::Class cls = mail::MessageViewer::cls();
        objc::addMethod(cls, "window", [](mail::MessageViewer*) { return world().window; });
        objc::addMethod(cls, "selectedMessages", [](mail::MessageViewer*) { return world().selection; });
        objc::addMethod(cls, "tableManager",
                        [](mail::MessageViewer*) { return std::static_pointer_cast<objc::Object>(world().manager); });
        objc::addMethod(cls, "undoManager",
                        [](mail::MessageViewer*) { return std::static_pointer_cast<objc::Object>(world().undo); });
        return true;
    }();
    (void)once;
}

class ViewerTest : public hookstest::HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        addViewerAnswers();
        CVInstallViewerHooks();
        folder_ = ns::makeTemporaryDirectory("cv-viewer-");
        World& w = world();
        w = World{};
        w.undo = appkit::UndoManager::make();
        w.window = appkit::Window::make(appkit::makeRect(0, 0, 600, 400), "Inbox");
        w.manager = mail::TableViewManager::make(mail::MessageListColumnManager::make(folder_ + "/Columns.plist"));
        w.manager->table->setAllowsMultipleSelection(true);
        w.window->contentView()->addSubview(w.manager->table);
        w.window->makeFirstResponder(w.manager->table);
        viewer = mail::MessageViewer::make();
    }
    void TearDown() override {
        viewer.reset();
        world() = World{};
        messages_.clear();
        CVUninstallViewerHooks();
        ns::removeItem(folder_);
        HooksTest::TearDown();
    }

    // A library message with the tags (kept for the test).
    mail::MessageRef message(uint64_t id, const ns::Dictionary& tags = {}, std::string messageID = "") {
        if (messageID.empty()) messageID = "<m" + std::to_string(id) + "@example.org>";
        mail::MessageRef m = mail::LibraryMessages::addMessage({id, messageID, "Subject " + std::to_string(id), 0});
        if (!tags.empty()) objc::send(m, "setCorvaneDataFromDictionary:", tags);
        messages_.push_back(m);
        return m;
    }
    // The list shows the messages; the rows are selected and the selection is theirs.
    void show(const mail::MessageList& shown, const std::set<long>& rows = {}) {
        World& w = world();
        w.manager->contentController->messages = shown;
        w.manager->mall->messages = shown;
        w.manager->table->selectRowIndexes(rows, false);
        w.selection.clear();
        for (long r : rows) w.selection.push_back(shown[static_cast<size_t>(r)]);
    }
    static ns::Dictionary tagsOf(const mail::MessageRef& m) {
        return objc::send<ns::Dictionary>(m, "corvaneDictionary");
    }
    static ns::Value tag(const mail::MessageRef& m, const std::string& key) { return tagsOf(m)[key]; }
    static ns::Value strings(std::initializer_list<const char*> list) {
        ns::Array out;
        for (const char* s : list) out.emplace_back(s);
        return ns::Value(out);
    }

    std::shared_ptr<mail::MessageViewer> viewer;

private:
    std::string folder_;
    mail::MessageList messages_;
};

}  // namespace viewertest
