#pragma once
// What the date and the token completion pop-ups share: a borderless, translucent child window
// holding a scrolled one-table list under the edited text, a local event monitor that routes the
// keyboard and clicks to the pop-up while it exists, and the list's selection and click handling.
// A pop-up supplies the window's content (columns, drawing), where the window goes, what a
// completion does to the editor and what its keys do.
//
// Super is the runtime superclass of the pop-up (a responder, or a plain object); Completion what
// a row holds; Editor the text view it serves; Table its table view class.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Event.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Window.h"

template <class Super, class Completion, class Editor, class Table>
class CVCompletionWindowController : public Super {
public:
    using Super::Super;

    // Writes the completion into the editor (the untyped part selected) and keeps the list shown.
    virtual void displayCompletion(const Completion& completion, Editor& editor) = 0;
    // Makes the completion the editor's text for good.
    virtual void chooseCompletion(const Completion& completion, Editor& editor) = 0;
    virtual void tearDownWindow() = 0;

    bool isDisplayingCompletions() const { return window_ && window_->isVisible(); }

    long numberOfRowsInTableView() const { return static_cast<long>(completions_.size()); }
    // A selected row is shown in the editor; a selection of no row closes the list.
    void tableViewSelectionDidChange() {
        if (!isDisplayingCompletions()) return;
        const long row = table_->selectedRow();
        auto editor = textView();
        if (row >= 0 && row < numberOfRowsInTableView()) {
            if (editor) displayCompletion(completions_[row], *editor);
        } else {
            tearDownWindow();
        }
    }
    // A click takes the row under it and closes the list.
    void tableViewClicked(objc::Object*) {
        const long row = table_ ? table_->selectedRow() : -1;
        auto editor = textView();
        if (editor && window_ && row >= 0 && row < numberOfRowsInTableView())
            chooseCompletion(completions_[row], *editor);
        tearDownWindow();
    }
    void tableAction(objc::Object*) {}

    std::shared_ptr<Editor> textView() const { return textView_.lock(); }
    std::shared_ptr<appkit::Window> completionWindow() const { return window_; }
    std::shared_ptr<Table> tableView() const { return table_; }
    const std::vector<Completion>& completionsArray() const { return completions_; }
    const std::string& completionStem() const { return completionStem_; }
    size_t completionIndex() const { return completionIndex_; }
    bool hasEventMonitor() const { return eventMonitor_ != 0; }

protected:
    // Events the monitor hands over while the pop-up exists; what it answers goes on (null: taken).
    virtual std::shared_ptr<appkit::Event> handleEvent(std::shared_ptr<appkit::Event> event) = 0;

    // Gives window the pop-up's looks and puts table (its columns and drawing set) into it in a
    // scroll view of the content's size; the table's rows, selection and clicks come here.
    void setUpWindow(std::shared_ptr<appkit::Window> window, std::shared_ptr<Table> table,
                     const appkit::Rect& content) {
        window->setAlphaValue(0.85);
        window->setHasShadow(true);
        window->setReleasedWhenClosed(false);
        window->setLevel(appkit::PopUpMenuWindowLevel);
        window_ = std::move(window);
        table_ = std::move(table);
        auto weak = weakSelf();
        table_->numberOfRows = [weak] {
            auto self = weak.lock();
            return self ? self->numberOfRowsInTableView() : 0L;
        };
        table_->selectionDidChange = [weak] {
            if (auto self = weak.lock()) self->tableViewSelectionDidChange();
        };
        table_->setTarget(this);
        table_->action = "tableViewClicked:";
        table_->doubleAction = "tableAction:";

        auto scroll = appkit::ScrollView::make(content);
        scroll->setBorderType(appkit::BorderType::NoBorder);
        scroll->setHasVerticalScroller(true);
        scroll->setAutohidesScrollers(true);
        scroll->setAutoresizingMask(appkit::ViewWidthSizable | appkit::ViewHeightSizable);
        scroll->setDocumentView(table_);
        window_->setContentView(scroll);
    }

    // Shows the window in front, as a child of the editor's window so that it moves with it.
    void orderFrontOver(Editor& editor) {
        window_->orderFrontRegardless();
        if (auto parent = editor.window()) parent->addChildWindow(window_, appkit::WindowOrderingMode::Above);
    }

    // Routes the events of the mask to handleEvent until the window closes.
    void startMonitoring(uint64_t mask) {
        auto weak = weakSelf();
        eventMonitor_ =
            appkit::addLocalMonitorForEventsMatchingMask(mask, [weak](std::shared_ptr<appkit::Event> event) {
                auto self = weak.lock();
                return self ? self->handleEvent(std::move(event)) : event;
            });
    }

    // Stops the monitor and closes the window. The window is let go first, so what its closing
    // sets off finds the pop-up closed.
    void closeWindow() {
        if (eventMonitor_) appkit::removeMonitor(eventMonitor_);
        eventMonitor_ = 0;
        if (!window_) return;
        auto window = std::move(window_);
        window_.reset();
        if (auto parent = window->parentWindow()) parent->removeChildWindow(window);
        window->orderOut();
    }

    uint64_t eventMonitor_ = 0;
    std::weak_ptr<Editor> textView_;
    std::shared_ptr<appkit::Window> window_;
    std::shared_ptr<Table> table_;
    std::vector<Completion> completions_;
    std::string completionStem_;
    size_t completionIndex_ = 0;

private:
    std::weak_ptr<CVCompletionWindowController> weakSelf() {
        return std::static_pointer_cast<CVCompletionWindowController>(this->shared_from_this());
    }
};
