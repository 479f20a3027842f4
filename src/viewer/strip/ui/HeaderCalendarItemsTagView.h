#pragma once
// The calendar row of the tag strips: the message's linked events and to-dos, one 18-point
// sub-row per line. Row data: "Calendar" → an array of no element or one, the calendar items
// dictionary ("__corvaneICalEvents", "__corvaneICalToDos": arrays of linked items). Sub-rows, top
// down: the "EVENTS_LABEL" section label and one event sub-row per event, then the "TASKS_LABEL"
// label and one to-do sub-row per to-do; a section without items has no label.
//
// A to-do sub-row has a check box: a click marks the to-do done (completion date now) or open
// again and writes it to its calendar store off the main thread. When the store does not take it,
// the to-do and the box go back to their old state and the failure is logged, so the box never
// shows a state the store did not save. The box follows the to-do's completion date whenever the
// sub-row draws (a to-do completed elsewhere shows done without a rebuild). Main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "src/viewer/strip/ui/HeaderTagItemView.h"

class CVCalendarItem;
class CVCalendarEvent;
class CVCalendarTask;

class HeaderCalendarItemLabelView : public appkit::View {
public:
    static objc::Class cls();                                                     // "HeaderCalendarItemLabelView"
    static std::shared_ptr<HeaderCalendarItemLabelView> make(std::string label);  // frame (0, 0, 125, 17)
    explicit HeaderCalendarItemLabelView(objc::Class cls) : appkit::View(cls) {}
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }
    appkit::Size tileForWidth(double) const { return frame().size; }
    void drawRect(const appkit::Rect& dirty) override;

private:
    std::string label_;
};

class EventTagItemHeaderView : public appkit::View {
public:
    static objc::Class cls();                               // "EventTagItemHeaderView"
    static std::shared_ptr<EventTagItemHeaderView> make();  // frame (0, 0, 125, 18)
    explicit EventTagItemHeaderView(objc::Class cls) : appkit::View(cls) {}
    const std::shared_ptr<CVCalendarEvent>& representedObject() const { return event_; }
    void setRepresentedObject(std::shared_ptr<CVCalendarEvent> event) { event_ = std::move(event); }
    appkit::Size tileForWidth(double) const { return frame().size; }
    void drawRect(const appkit::Rect& dirty) override;
    void mouseUp(const appkit::Event& event) override;

private:
    std::shared_ptr<CVCalendarEvent> event_;
};

class TodoTagItemHeaderView : public appkit::View {
public:
    static objc::Class cls();                              // "TodoTagItemHeaderView"
    static std::shared_ptr<TodoTagItemHeaderView> make();  // frame (0, 0, 125, 20), with its check box
    explicit TodoTagItemHeaderView(objc::Class cls) : appkit::View(cls) {}
    const std::shared_ptr<CVCalendarTask>& representedObject() const { return task_; }
    void setRepresentedObject(std::shared_ptr<CVCalendarTask> task);
    // The check box: a switch at (0, 4, 14, 14), its action checkClicked:.
    const std::shared_ptr<appkit::Button>& check() const { return check_; }
    // Marks the to-do done or open again and saves it (see above).
    void checkClicked();
    appkit::Size tileForWidth(double) const { return frame().size; }
    void viewWillDraw() override;
    void drawRect(const appkit::Rect& dirty) override;
    void mouseDown(const appkit::Event& event) override;
    void mouseUp(const appkit::Event& event) override;

private:
    void showCompletion();
    std::shared_ptr<CVCalendarTask> task_;
    std::shared_ptr<appkit::Button> check_;
};

class HeaderCalendarItemsTagView : public HeaderTagItemView {
public:
    static objc::Class cls();  // "HeaderCalendarItemsTagView"
    static std::shared_ptr<HeaderCalendarItemsTagView> make(appkit::Rect frame,
                                                            std::weak_ptr<HeaderTagItemViewDelegate> delegate);
    explicit HeaderCalendarItemsTagView(objc::Class cls) : HeaderTagItemView(cls) {}

    // Rebuilds the sub-rows (equal data keeps them).
    void setTagData(const ns::Dictionary& data) override;
    // Places the sub-rows 18 points apart from the top, each as wide as the row: 18 per sub-row.
    double tileForWidth(double width) override;
    void drawRect(const appkit::Rect&) override {}
    // Sub-rows (the check boxes) take presses; the row itself does not.
    std::shared_ptr<appkit::View> hitTest(appkit::Point pointInSuperview) override;
    void mouseUp(const appkit::Event& event) override;
};

// The height of one calendar sub-row.
inline constexpr double kCVCalendarSubRowHeight = 18.0;
