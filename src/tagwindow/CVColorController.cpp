/*
 * Turns a message's colour into a row of swatches and back into tag data. The nib builder hands
 * its views to the controller, awakeFromNib fills them with swatches in the colours of the
 * settings, and setTagData loads the value to show. A click or a clear goes through setColorValue,
 * which reports the change of "color", and the configure methods then derive the swatches' on
 * states from color_ and multiple_. When the settings change, the existing swatches are recoloured
 * in place.
 */
#include "src/tagwindow/CVColorController.h"

#include "platform/appkit/TextField.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/ColorButton.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {
// "ColorViews.nib": the title, the view the swatches go into and the clear button.
std::vector<std::shared_ptr<objc::Object>> buildColorViews(objc::Object& owner) {
    // The cast is to a reference, so an owner of another class throws std::bad_cast.
    auto& item = dynamic_cast<CVColorController&>(owner);
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, 30));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("Color"), false, 1);
    title->setFrame(appkit::makeRect(8, 7, 80, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    auto placement = appkit::View::make(appkit::makeRect(90, 3, 170, 24));
    placement->setIdentifier("colorPlacement");
    view->addSubview(placement);
    auto clear = appkit::Button::make(appkit::ButtonType::MomentaryPushIn,
                                      CVPluginLocalizedString("CLEAR_COLOR_BUTTON"), 0, &item, "clearColor:");
    clear->setFrame(appkit::makeRect(262, 5, 50, 20));
    clear->setIdentifier("clearColor");
    view->addSubview(clear);
    item.windowItemView = view;
    // awakeFromNib puts the window's swatches into this view and makes none while it is null.
    item.placementView = placement;
    return {view};
}

const char* const kDefaultPalette[][2] = {{"color1", "249 230 5"},   {"color2", "255 166 129"},
                                          {"color3", "144 212 133"}, {"color4", "138 173 191"},
                                          {"color5", "215 152 165"}, {"color6", "196 196 196"}};
}  // namespace

objc::Class CVColorController::cls() {
    static objc::Class cls = [] {
        appkit::Nib::registerNib("ColorViews.nib", buildColorViews);
        return objc::ClassBuilder("CVColorController", CVInterfaceItemController::cls())
            .instancesAre<CVColorController>()
            .method("setMessageColor:",
                    [](CVColorController* self, objc::Object* sender) { self->setMessageColor(sender); })
            .method("clearColor:", [](CVColorController* self, objc::Object* sender) { self->clearColor(sender); })
            .registerClass();
    }();
    // Runs on every call, outside the static initialiser; the function's own flag limits it to one
    // pass.
    registerDefaultPalette();
    return cls;
}

void CVColorController::registerDefaultPalette() {
    static bool done = false;
    if (done) return;
    done = true;
    auto& defaults = CVDefaults::sharedDefaults();
    // Any stored dictionary counts, even an empty one, so a palette the user has changed is never
    // overwritten.
    if (defaults.defaultForKey("messageColors").isDictionary()) return;
    ns::Dictionary palette;
    for (const auto& entry : kDefaultPalette) palette[entry[0]] = ns::Value(entry[1]);
    defaults.setDefault(ns::Value(palette), "messageColors");
}

CVColorController::~CVColorController() {
    if (preferencesObserver_) ns::NotificationCenter::defaultCenter().removeObserver(preferencesObserver_);
}

// The order of the tests matters: the multiple marker wins, then the stored text, and only then is
// a text made from color_. A loaded text is thus returned as it came, whatever colour was read
// from it.
ns::Value CVColorController::color() const {
    if (multiple_) return CorvaneData::multiple();
    if (storedText_) return ns::Value(*storedText_);
    if (color_) return ns::Value(RGBAstringRepresentation(*color_));
    return ns::Value();
}

ns::Value CVColorController::valueForKey(const std::string& key) const {
    if (key == "color") return color();
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

// The old value has to be read before the fields change, as observers are given it. Dropping the
// stored text is what makes the edit count: color() prefers that text and would go on returning
// the loaded colour after a click.
void CVColorController::setColorValue(std::optional<appkit::Color> color, bool multiple) {
    const ns::Value old = this->color();
    color_ = std::move(color);
    multiple_ = multiple;
    storedText_.reset();
    didChangeValueForKey("color", old);
}

// Replaces the whole value: a missing entry, or one that is neither the marker nor a string,
// leaves no colour. Swatch states are not touched here and follow with the next configure call.
void CVColorController::setTagData(const ns::Dictionary& tags) {
    const ns::Value old = color();
    auto it = tags.find("corvaneMessageColor");
    color_.reset();
    multiple_ = false;
    storedText_.reset();
    if (it != tags.end() && CorvaneData::isMultiple(it->second)) {
        setHasMultipleItems(true);
        multiple_ = true;
    } else if (it != tags.end() && it->second.isString()) {
        color_ = colorFromCVColorString(it->second.asString());
        storedText_ = it->second.asString();
    }
    didChangeValueForKey("color", old);
}

ns::Dictionary CVColorController::tagData() const { return {{"corvaneMessageColor", color()}}; }

// Unlike clearColor, this also lowers the multiple-items flag, so the mixed swatch disappears from
// the row.
void CVColorController::tagDataWasCleared() {
    setColorValue(std::nullopt, false);
    setHasMultipleItems(false);
    configureWindowItem();
}

void CVColorController::setMessageColor(objc::Object* sender) {
    auto* swatch = dynamic_cast<ColorButton*>(sender);
    if (!swatch) return;
    // A click on the mixed swatch brings back the multiple marker, which carries no colour of its
    // own.
    if (swatch->showsMultiple())
        setColorValue(std::nullopt, true);
    else
        setColorValue(swatch->color(), false);
    configurePaneItem();
    configureWindowItem();
}

void CVColorController::clearColor(objc::Object*) {
    setColorValue(std::nullopt, false);
    configurePaneItem();
    configureWindowItem();
}

void CVColorController::configureWindowItem() {
    if (multipleColorButton) {
        // The mixed swatch stays visible after the user picks a colour, as long as the messages
        // differed when loaded. That lets the user go back to leaving the colours mixed.
        multipleColorButton->setHidden(!(hasMultipleItems() || multiple_));
        multipleColorButton->setState(multiple_ ? appkit::ControlState::On : appkit::ControlState::Off);
        multipleColorButton->setNeedsDisplay();
    }
    for (const auto& swatch : windowColorButtons) {
        // A swatch is on only when it and the row both have a colour and the two match. In the
        // multiple state, or with no colour, every palette swatch is off.
        const bool on = !multiple_ && color_ && swatch->color() && CVSameMessageColor(*swatch->color(), *color_);
        swatch->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
        swatch->setNeedsDisplay();
    }
}

void CVColorController::configurePaneItem() {
    for (const auto& swatch : paneColorButtons) {
        const bool on = !multiple_ && color_ && swatch->color() && CVSameMessageColor(*swatch->color(), *color_);
        swatch->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
    }
}

// Links each window swatch to the next, so seven swatches get six links. The last one is returned
// with its own next view unset, for the caller to join to what follows. The mixed swatch is not
// part of the chain.
std::shared_ptr<appkit::View> CVColorController::recalculateKeyViewLoop() {
    if (windowColorButtons.empty() || !windowItemView) return nullptr;
    for (size_t i = 0; i + 1 < windowColorButtons.size(); ++i)
        windowColorButtons[i]->setNextKeyView(windowColorButtons[i + 1]);
    windowItemView->setFirstKeyView(windowColorButtons.front());
    windowItemView->setLastKeyView(windowColorButtons.back());
    return windowColorButtons.back();
}

void CVColorController::awakeFromNib() {
    // The base's view wiring is not run here, but the views need their owner for ordering.
    claimItemViews();
    const auto colors = preferredCorvaneMessageColors();
    auto makeSwatch = [&](appkit::Rect frame, const std::string& identifier) {
        auto swatch = ColorButton::make(frame);
        swatch->setTag(0);
        swatch->setTarget(this);
        swatch->setAction("setMessageColor:");
        swatch->setIdentifier(identifier);
        swatch->setAutoresizingMask(appkit::ViewMaxXMargin);
        return swatch;
    };
    if (paneItemView) {
        const appkit::Rect b = paneItemView->bounds();
        for (size_t i = 0; i < colors.size(); ++i) {
            // Counts from the right edge: seven swatches at steps of 20 fill the last 140 points.
            // The flexible left margin set below replaces the one from makeSwatch and keeps them
            // at that edge when the pane is resized.
            auto swatch = makeSwatch(appkit::makeRect(b.origin.x + b.width() - 140 + 20.0 * i, 4, 16, 16), "");
            swatch->setColor(std::optional<appkit::Color>(colors[i]));
            swatch->setAutoresizingMask(appkit::ViewMinXMargin);
            paneItemView->addSubview(swatch);
            paneColorButtons.push_back(swatch);
        }
    }
    if (placementView) {
        for (size_t i = 0; i < colors.size(); ++i) {
            auto swatch = makeSwatch(appkit::makeRect(20.0 * i, 4, 16, 16), "color-" + std::to_string(i));
            swatch->setColor(std::optional<appkit::Color>(colors[i]));
            placementView->addSubview(swatch);
            windowColorButtons.push_back(swatch);
        }
        // Starts at 150 and ends at 166, inside the 170 wide placement view. Seven colour swatches
        // end at 136; an eighth would span 140 to 156 and run into this one.
        multipleColorButton = makeSwatch(appkit::makeRect(20.0 * 7 + 10, 4, 16, 16), "color-multiple");
        multipleColorButton->setColor(CorvaneData::multiple());
        placementView->addSubview(multipleColorButton);
    }
    recalculateKeyViewLoop();
    // The observer holds the controller weakly, so the notification centre does not keep it alive.
    // shared_from_this needs a shared_ptr to own the controller already when this runs.
    std::weak_ptr<CVColorController> weak = std::static_pointer_cast<CVColorController>(shared_from_this());
    preferencesObserver_ = ns::NotificationCenter::defaultCenter().addObserver("CorvanePreferencesDidChange",
                                                                               [weak](const ns::Notification&) {
                                                                                   if (auto self = weak.lock())
                                                                                       self->preferencesModified();
                                                                               });
}

// Recolours by position and adds or removes no swatch; colours beyond the existing buttons are
// ignored. The row's own value stays, so the states are worked out again: a colour that has left
// the palette lights no swatch.
void CVColorController::preferencesModified() {
    const auto colors = preferredCorvaneMessageColors();
    for (size_t i = 0; i < colors.size(); ++i) {
        if (i < paneColorButtons.size()) paneColorButtons[i]->setColor(std::optional<appkit::Color>(colors[i]));
        if (i < windowColorButtons.size()) windowColorButtons[i]->setColor(std::optional<appkit::Color>(colors[i]));
    }
    configurePaneItem();
    configureWindowItem();
}
