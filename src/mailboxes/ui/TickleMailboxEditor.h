#pragma once
// The follow-up mailbox options sheet: where the days after today divide between the "Upcoming"
// and "Future" follow-up mailboxes, either a number of days from tomorrow on (type 1) or the next
// occurrence of a weekday (any other type; value 1 Sunday … 7 Saturday).
//
// The interface file "TickleMailboxEditor" (a builder in the interface-file registry) holds the
// sheet, the type pop-up (bound to "tickleDateDivideType"), the slider 1…7 (bound to
// "tickleDateDivideValue"), seven tick labels with the view tags 1…7, the two side labels and the
// buttons OK (btnOKClicked:, return code 1) and Cancel (btnCancelClicked:, 0). The editor never
// reads the controls: the bindings write its two properties, and it answers their changes by
// rewriting the tick labels (type) and placing the side labels (both). The upcoming label ends
// 3 points left of the divide (the centre of the tick label whose tag is the value), the future
// label starts 3 points right of it.
//
// On the host's mailboxes controller (installed with its menus):
//   editTickleMailboxOptions:   opens the sheet on the window of the mailbox selection owner with
//                               the stored settings ("tickleMailboxDivideType", 0 → 1;
//                               "tickleMailboxDivideValue", 0 → 3); the editor is kept on the
//                               controller while the sheet is open
//   tickleSheetDidEnd:returnCode:contextInfo:   closes the sheet; on OK stores both settings; in
//                               both cases makes the host show the "future" and "upcoming" follow-up
//                               mailboxes again, then lets the editor go
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Slider.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVTickleEditorNibName = "TickleMailboxEditor";
inline constexpr const char* kCVTickleEditorTitle = "Follow-up Mailbox Options";

class TickleMailboxEditor : public objc::Object, public ns::KeyValueObservable {
public:
    static objc::Class cls();  // "TickleMailboxEditor"
    // init: the interface file loaded, the two key paths observed.
    static std::shared_ptr<TickleMailboxEditor> make();
    // initWithDivideType:value:
    static std::shared_ptr<TickleMailboxEditor> make(int64_t type, int64_t value);
    explicit TickleMailboxEditor(objc::Class cls) : objc::Object(cls) {}
    ~TickleMailboxEditor() override;

    // Outlets, set by the interface file (the editor keeps the file's objects alive).
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::Slider> divideSlider;
    std::shared_ptr<appkit::TextField> upcomingLabel;
    std::shared_ptr<appkit::TextField> futureLabel;

    int64_t tickleDateDivideType() const { return type_; }
    void setTickleDateDivideType(int64_t type);
    int64_t tickleDateDivideValue() const { return value_; }
    void setTickleDateDivideValue(int64_t value);

    ns::Value valueForKey(const std::string& key) const override;
    bool setValueForKey(const ns::Value& value, const std::string& key) override;

    void awakeFromNib();
    void observeValueForKeyPath(const std::string& keyPath);
    void frameDidChange(const ns::Notification& notification);
    // The tick labels read "1"…"7" (type 1) or the short weekday names, Sunday first.
    void writeTickLabels();
    void placeLabels();
    // Where the labels go for the present value: x of the upcoming label, x of the future label.
    std::pair<double, double> labelTargets() const;

private:
    void observeOwnKeys();
    int64_t type_ = 0;
    int64_t value_ = 0;
    std::vector<uint64_t> keyTokens_;
    std::vector<ns::ObserverToken> frameTokens_;
};

// The short weekday names of the user's first preferred language, Sunday first, made once.
const std::vector<std::string>& CVTickleWeekdayNames();

// The controller's two methods (added by the menus' provider).
void CVEditTickleMailboxOptions(objc::Object* controller);
void CVTickleSheetDidEnd(objc::Object* controller, const std::shared_ptr<appkit::Window>& sheet, long returnCode);
// The open sheet's editor on the controller, if any.
std::shared_ptr<TickleMailboxEditor> CVOpenTickleEditor(objc::Object* controller);
