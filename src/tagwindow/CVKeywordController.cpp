/*
 * Keeps the keywords of the messages in one optional list and holds three views of it in step: the
 * token field, the buttons of the token area and the tag dictionary. Edits in the field and clicks
 * on buttons both end in setKeywords, which notifies the observers. The scope bar and the filter
 * pop-up are combined into one bit mask by keywordTypeToDisplay, and that mask chooses the buttons
 * shown, the completions offered and the look of the tokens. Keywords added along the way are
 * remembered and handed to KeywordManager when the changes are saved.
 */
#include "src/tagwindow/CVKeywordController.h"

#include <algorithm>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/CollationSearch.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {
// Cocoa text uses this character as the placeholder of an attachment, so it can turn up in text
// taken from a field; cleanedKeywords removes it.
const std::string kObjectReplacement = "\xEF\xBF\xBC";  // U+FFFC

// Each byte of a multi-byte UTF-8 character is 0x80 or above and counts as alphanumeric, so a
// title starting with "é" is kept whole. The argument is unsigned because isalnum is undefined for
// negative values.
bool isAlphanumeric(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// The text from its first alphanumeric character on; nullopt when it has none.
std::optional<std::string> fromFirstAlphanumeric(const std::string& text) {
    // "#work" gives "work", and "--" gives nullopt.
    for (size_t i = 0; i < text.size(); ++i)
        if (isAlphanumeric(static_cast<unsigned char>(text[i]))) return text.substr(i);
    return std::nullopt;
}

// A null array, which stands for no value, is read as an empty list, so callers need no null test.
std::vector<std::string> tokensOf(const CVTokenArray& tokens) { return tokens ? *tokens : std::vector<std::string>{}; }

// A token list as the log shows an array.
std::string describedTokens(const std::vector<std::string>& tokens) {
    return ns::Value(ns::Array(tokens.begin(), tokens.end())).description();
}

// Replaces the first placeholder only; a format without one comes back unchanged. "Add %@" with
// "Work" gives "Add Work".
std::string formatWithTitle(const std::string& format, const std::string& title) {
    const size_t at = format.find("%@");
    return at == std::string::npos ? format : format.substr(0, at) + title + format.substr(at + 2);
}

// "KeywordViews": the title, the token field, the disclosure button and the expanded part (scope
// bar, filter pop-up, the area in its scroll view).
std::vector<std::shared_ptr<objc::Object>> buildKeywordViews(objc::Object& owner) {
    // The cast is to a reference, so an owner of any other class throws std::bad_cast instead of
    // giving null.
    auto& item = dynamic_cast<CVKeywordController&>(owner);
    auto view = CVKeywordsSubview::make(appkit::makeRect(0, 0, 320, 35));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier("Keywords"), false, 1);
    title->setFrame(appkit::makeRect(8, 8, 68, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    // As wide as the row allows, so that a message's usual few keywords stay on the field's one line.
    auto field = CVTokenField::make(appkit::makeRect(78, 5, 214, 22));
    field->setIdentifier("keywords");
    field->setDelegate(std::static_pointer_cast<CVKeywordController>(item.shared_from_this()));
    view->addSubview(field);
    auto disclosure = appkit::Button::make(appkit::ButtonType::Switch, "", 0, &item, "toggleExpandedView:");
    disclosure->setFrame(appkit::makeRect(296, 8, 16, 16));
    disclosure->setIdentifier("keywordDisclosure");
    // With no stored view settings this state stands, and awakeFromNib then leaves the expanded
    // part visible.
    disclosure->setState(appkit::ControlState::On);
    view->addSubview(disclosure);
    auto expanded = appkit::View::make(appkit::makeRect(0, 35, 320, 60));
    expanded->setFlipped(true);
    auto bar = appkit::ScopeBar::make(appkit::makeRect(4, 0, 224, 24));
    expanded->addSubview(bar);
    auto filter = appkit::PopUpButton::make(appkit::makeRect(230, 1, 86, 22));
    filter->setIdentifier("keywordFilter");
    // The numbers are a contract: keywordTypeToDisplay switches on them and the view settings
    // store them, so renumbering would change what a stored choice means.
    for (auto [name, tag] :
         {std::pair{"Preferred", 0}, std::pair{"In Use", 1}, std::pair{"Both", 2}, std::pair{"Recent", 3}})
        filter->addItem(name, tag);
    filter->setTarget(&item);
    filter->setAction("filterAction:");
    expanded->addSubview(filter);
    // The expanded part below the 35-point row: the bar, then the area, which the item's 60 points
    // of height around the area leave whole.
    auto scroll = CVFocusRingScrollView::make(appkit::makeRect(8, 25, 304, 30));
    auto area = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 304, 30));
    scroll->setDocumentView(area);
    expanded->addSubview(scroll);
    view->addSubview(expanded);
    // The field is both ends of the row's key-view chain; the disclosure button, the pop-up and
    // the token area are not part of it.
    view->setFirstKeyView(field);
    view->setLastKeyView(field);
    // From here the item can reach its views. The outlets must be set before awakeFromNib runs,
    // which skips each one that is null.
    item.windowItemView = view;
    item.expandedView = expanded;
    item.expandedViewDisclosureArrow = disclosure;
    item.keywordTokenField = field;
    item.windowTokenArea = area;
    item.windowScrollView = scroll;
    item.scopeBar = bar;
    item.filterPopUp = filter;
    return {view};
}
}  // namespace

// ---- Views ----------------------------------------------------------------------------------------------

objc::Class CVKeywordsSubview::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVKeywordsSubview", CVItemView::cls()).instancesAre<CVKeywordsSubview>().registerClass();
    return cls;
}

std::shared_ptr<CVKeywordsSubview> CVKeywordsSubview::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVKeywordsSubview>(cls());
    view->setFrame(frame);
    view->setAutoresizingMask(appkit::ViewMinYMargin);
    return view;
}

objc::Class CVFocusRingScrollView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVFocusRingScrollView", appkit::ScrollView::cls())
                                 .instancesAre<CVFocusRingScrollView>()
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVFocusRingScrollView> CVFocusRingScrollView::make(appkit::Rect frame) {
    auto view = objc::createInstance<CVFocusRingScrollView>(cls());
    view->installClip();
    view->setFrame(frame);
    view->tile();
    view->setAutohidesScrollers(true);
    return view;
}

// The ring belongs to the scroll view although the focus lies in a view inside it, hence the test
// for a descendant. A window that is not key shows no ring.
bool CVFocusRingScrollView::shouldDrawFocusRing() const {
    auto window = this->window();
    if (!window || !window->isKeyWindow()) return false;
    auto view = std::dynamic_pointer_cast<appkit::View>(window->firstResponder());
    return view && view->isDescendantOf(this);
}

// Finds out about focus changes by comparing the first responder with the one seen last. A window
// that is not key counts as having none. When nothing changed the base answers; otherwise the new
// responder is noted and the view asks to be drawn once. If the window stops being key, the first
// call answers true and stores null, and the next one goes to the base again.
bool CVFocusRingScrollView::needsDisplay() const {
    auto window = this->window();
    const bool key = window && window->isKeyWindow();
    // The address serves for comparison only and is not dereferenced later, so it may outlive the
    // responder.
    const void* responder = key ? window->firstResponder().get() : nullptr;
    if ((key && responder == lastResp_) || (!key && !lastResp_)) return appkit::ScrollView::needsDisplay();
    drawsFocusRing_ = shouldDrawFocusRing();
    lastResp_ = responder;
    // Asking is how the view learns of the change; the request itself only marks views.
    const_cast<CVFocusRingScrollView*>(this)->setKeyboardFocusRingNeedsDisplayInRect(bounds());
    return true;
}

// The ring is drawn after the content so that it lies on top. The focus is worked out anew, since
// a redraw can come for reasons other than a focus change. Saving and restoring the state keeps
// the ring's settings away from later drawing.
void CVFocusRingScrollView::drawRect(const appkit::Rect& dirty) {
    appkit::ScrollView::drawRect(dirty);
    drawsFocusRing_ = shouldDrawFocusRing();
    if (!drawsFocusRing_) return;
    if (auto* context = appkit::GraphicsContext::current()) {
        context->saveGState();
        context->drawFocusRing(appkit::BezierPath::rect(bounds()));
        context->restoreGState();
    }
}

// ---- The item ---------------------------------------------------------------------------------------------

objc::Class CVKeywordController::cls() {
    // The nib builder is registered in the same one-time step as the class, so any item made from
    // this class finds "KeywordViews".
    static objc::Class cls = [] {
        appkit::Nib::registerNib("KeywordViews", buildKeywordViews);
        // Views and menu items reach these methods by their action strings, so a renamed method
        // needs the same change wherever the string is set. "toggleExpandedView:" comes from the
        // base class.
        return objc::ClassBuilder("CVKeywordController", CVInterfaceItemController::cls())
            .instancesAre<CVKeywordController>()
            .method("toggleKeywordOnWindow:",
                    [](CVKeywordController* self, objc::Object* sender) { self->toggleKeywordOnWindow(sender); })
            .method("performTokenButtonAction:",
                    [](CVKeywordController* self, objc::Object* sender) { self->toggleKeywordOnWindow(sender); })
            .method("filterAction:",
                    [](CVKeywordController* self, objc::Object* sender) { self->filterAction(sender); })
            .method("togglePreferred:",
                    [](CVKeywordController* self, objc::Object* sender) {
                        auto* button = dynamic_cast<CVTokenButton*>(sender);
                        if (!button) return;
                        auto& manager = KeywordManager::sharedInstance();
                        // The title identifies the keyword to the manager: one already among the
                        // preferred titles is removed, any other is added.
                        const std::string title = button->tokenTitle();
                        auto preferred = manager.titlesOfPreferredKeywords();
                        if (std::find(preferred.begin(), preferred.end(), title) != preferred.end())
                            manager.removePreferredKeywordWithTitle(title);
                        else
                            manager.addPreferredKeywordsWithTitles({title});
                        self->retile();
                    })
            // Left as it stands: the search of the viewer is not reached from here.
            .method("searchForKeyword:", [](CVKeywordController*, objc::Object*) {})
            .method("addToPreferredKeywords:",
                    [](CVKeywordController* self, objc::Object* sender) {
                        // The keyword travels as the item's represented object, set in
                        // tokenField_menuForToken_atIndex. A sender without a string there is
                        // ignored.
                        auto* item = dynamic_cast<appkit::MenuItem*>(sender);
                        if (!item || !item->representedObject().isString()) return;
                        KeywordManager::sharedInstance().addPreferredKeywordsWithTitles(
                            {item->representedObject().asString()});
                        self->retile();
                    })
            .method("removeFromPreferredKeywords:",
                    [](CVKeywordController* self, objc::Object* sender) {
                        auto* item = dynamic_cast<appkit::MenuItem*>(sender);
                        if (!item) return;
                        KeywordManager::sharedInstance().removePreferredKeywordWithTitle(
                            item->representedObject().stringValue());
                        self->retile();
                    })
            .registerClass();
    }();
    return cls;
}

// The old value has to be taken before the list is moved in, because the notification carries it
// and the base compares it with the new one to drop edits that change nothing. Changing keywords_
// directly would bypass the observers. The optional separates no value from an empty list, though
// tagData reports both as null.
void CVKeywordController::setKeywords(std::optional<std::vector<std::string>> keywords) {
    const ns::Value old = valueForKey("keywords");
    keywords_ = std::move(keywords);
    didChangeValueForKey("keywords", old);
}

// No value gives a null Value and an empty list gives an empty array. Any other key gives null as
// well, without asking the base.
ns::Value CVKeywordController::valueForKey(const std::string& key) const {
    if (key == "keywords") {
        if (!keywords_) return ns::Value();
        ns::Array titles;
        for (const auto& t : *keywords_) titles.emplace_back(t);
        return ns::Value(titles);
    }
    return ns::Value();
}

// Removes each occurrence, so "Wo" and "rk" with the placeholder between them become "Work". The
// number and order of the titles stay as they were.
std::vector<std::string> CVKeywordController::cleanedKeywords(const std::vector<std::string>& titles) {
    std::vector<std::string> out;
    for (std::string t : titles) {
        for (size_t at; (at = t.find(kObjectReplacement)) != std::string::npos;) t.erase(at, kObjectReplacement.size());
        out.push_back(t);
    }
    return out;
}

bool CVKeywordController::allMessagesAreGmail() const {
    auto d = delegate();
    if (!d) return false;
    const ns::Array details = d->messageDetails();
    // all_of is true for an empty range, so without this test a window with no messages would
    // count as Gmail.
    if (details.empty()) return false;
    return std::all_of(details.begin(), details.end(),
                       [](const ns::Value& m) { return m["gmailMessage"].boolValue(); });
}

// A null entry means no keywords and ends the work at once. Otherwise entries that are not strings
// are dropped, and when all messages are Gmail the system labels go too. A missing key then gives
// an empty list for Gmail messages and no value for others. The field is not touched;
// configureWindowItem shows the new list.
void CVKeywordController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvaneKeyWords");
    if (it != tags.end() && it->second.isNull()) {
        setKeywords(std::nullopt);
        return;
    }
    std::vector<std::string> titles;
    if (it != tags.end())
        for (const auto& t : it->second.asArray())
            if (t.isString()) titles.push_back(t.asString());
    if (allMessagesAreGmail()) {
        std::vector<std::string> kept;
        for (const auto& t : titles)
            if (!KeywordManager::isGmailSystemLabelString(t)) kept.push_back(t);
        setKeywords(cleanedKeywords(kept));
        return;
    }
    if (it == tags.end()) {
        setKeywords(std::nullopt);
        return;
    }
    setKeywords(cleanedKeywords(titles));
}

// The key is present even when there are no keywords, with null as its value, so the receiver can
// tell a removal from a dictionary that says nothing about keywords.
ns::Dictionary CVKeywordController::tagData() const {
    if (!keywords_ || keywords_->empty()) return {{"corvaneKeyWords", ns::Value()}};
    return {{"corvaneKeyWords", valueForKey("keywords")}};
}

// Asked for the window's value, the item first ends editing so that text still being typed can
// become a token before the list is read.
ns::Dictionary CVKeywordController::windowItemTagData() const {
    if (windowItemView)
        if (auto window = windowItemView->window()) window->makeFirstResponder(nullptr);
    return tagData();
}

// setKeywords does not update the field, so the row is configured again after the value is gone.
void CVKeywordController::tagDataWasCleared() {
    setKeywords(std::nullopt);
    setHasMultipleItems(false);
    configureWindowItem();
}

void CVKeywordController::configureWindowItem() {
    if (!keywordTokenField) return;
    auto window = keywordTokenField->window();
    const bool wasFirst =
        window && std::dynamic_pointer_cast<CVTokenField>(window->firstResponder()) == keywordTokenField;
    if (wasFirst) window->makeFirstResponder(nullptr);
    // A missing list is passed as null and an empty one as an empty array, keeping the two apart
    // in the field as well. The field gets its own copy, so later changes of keywords_ do not
    // reach it.
    keywordTokenField->setTokenArray(keywords_ ? std::make_shared<const std::vector<std::string>>(*keywords_)
                                               : nullptr);
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (wasFirst) window->makeFirstResponder(keywordTokenField);
}

// A keyword added and taken out again before saving is not recorded as recent: only those whose
// title is still in the list go to the manager. With an empty list neither the recent nor the
// preferred keywords change. The answer is true in either case.
bool CVKeywordController::changesWillBeSaved() {
    if (!keywords_ || keywords_->empty()) return true;
    auto& manager = KeywordManager::sharedInstance();
    for (const auto& k : recentlyAdded_)
        if (std::find(keywords_->begin(), keywords_->end(), k->title()) != keywords_->end())
            manager.addRecentKeyword(k);
    if (CVDefaults::sharedDefaults().defaultForKey("corvaneAutoAddKeywords").boolValue())
        manager.addPreferredKeywordsWithTitles(*keywords_);
    return true;
}

void CVKeywordController::saveSettingsToMutableDictionary(ns::Dictionary& settings) {
    if (filterPopUp) settings["KeywordSourceSelectionTag"] = ns::Value(filterPopUp->selectedTag());
    // While the bar was set to the labels for Gmail messages its selection is not written. The
    // dictionary comes in with the stored settings, so the user's earlier selection stays in them.
    if (shouldSaveSelectedFilters_ && scopeBar) {
        ns::Array groups;
        for (const auto& group : scopeBar->selectedItems()) {
            ns::Array ids;
            for (const auto& id : group) ids.emplace_back(id);
            groups.emplace_back(ids);
        }
        settings["KeywordScopeBarSelection"] = ns::Value(groups);
    }
}

// Builds the mask in two parts: the bar's selection says where keywords come from, and the pop-up
// adds which of them to show. Both are read afresh on each call, so a change in either needs no
// more than a new layout.
uint32_t CVKeywordController::keywordTypeToDisplay() const {
    uint32_t scope = 0;
    if (scopeBar)
        for (const auto& group : scopeBar->selectedItems())
            for (const auto& id : group) {
                if (id == "PreferredItem") scope |= kCVKeywordSourcePreferred;
                if (id == "LabelItem") scope |= kCVKeywordSourceGmailLabel;
                if (id == "FinderItem") scope |= kCVKeywordSourceFinderTag;
                if (id == "HostedItem") scope |= kCVKeywordSourceShared;
            }
    // A selection restored from the settings may still name the Finder item after the option was
    // turned off, so the bit is taken out here whatever the bar says.
    if (!(CV_OSVersion() >= 9 && CVDefaults::sharedDefaults().boolForKey("includeFinderTags")))
        scope &= ~uint32_t(kCVKeywordSourceFinderTag);
    // "Both" is 48, the 16 of "Preferred" together with the 32 of "In Use". Without a pop-up the
    // switch gets -1 and adds no bits.
    switch (filterPopUp ? filterPopUp->selectedTag() : -1) {
        case 0:
            scope |= 16;
            break;
        case 1:
            scope |= 32;
            break;
        case 2:
            scope |= 48;
            break;
        case 3:
            scope |= 128;
            break;
        default:
            break;
    }
    return scope;
}

// The row is marked before the window tiles, since an unmarked row is skipped. Outside a tagging
// window only the mark is left, for a later pass.
void CVKeywordController::retile() {
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->tile();
}

// The sender is not needed: the layout reads the chosen tag from the pop-up itself.
void CVKeywordController::filterAction(objc::Object*) { retile(); }

void CVKeywordController::tileView(CVItemView& view) {
    CVInterfaceItemController::tileView(view);
    // The keyword area belongs to the window view; any other view gets only the base's update of
    // the arrow.
    if (&view != windowItemView.get()) return;
    const double width = view.frame().width();
    if (expandedView && !expandedView->isHidden() && windowTokenArea && windowScrollView) {
        // The buttons must be in place before titles can be selected among them and before the
        // area can tell its height.
        windowTokenArea->displayKeywordsOfType(static_cast<int32_t>(keywordTypeToDisplay()));
        windowTokenArea->selectKeywordsWithTitles(keywords_.value_or(std::vector<std::string>{}));
        const double h = windowTokenArea->tiledHeight();
        // The scroll view grows with the area up to 136 points; beyond that the area scrolls. An
        // area of 200 points gives 136 shown, 161 for the expanded part (25 for the bar) and 196
        // for the row (35 more for the field). An area of 30 gives 30, 55 and 90.
        const double shown = std::min(h, 136.0);
        windowScrollView->setFrameSize({windowScrollView->frame().width(), shown});
        windowTokenArea->setFrameSize({windowScrollView->frame().width(), std::max(h, 1.0)});
        expandedView->setFrameSize({expandedView->frame().width(), shown + 25});
        view.setFrameSize({width, shown + 60});
        windowTokenArea->setNeedsDisplay();
    } else {
        view.setFrameSize({width, 35});
    }
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->setNeedsTiling(true);
}

// Sets the controls up from the stored settings once the base has claimed the views. The delegates
// and the data source are set here too, so the scope bar and the token area depend on this having
// run.
void CVKeywordController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    // The default comes first; restoreFilter replaces it when a choice is stored.
    if (filterPopUp) filterPopUp->selectItemWithTag(0);
    if (scopeBar) {
        scopeBar->setTag(202);
        scopeBar->setSmartResizingEnabled(false);
        // The delegate has to be set before reloadData, because the bar gets its groups from
        // groupsForScopeBar. A selection can be restored only after the items exist.
        scopeBar->setDelegate(std::static_pointer_cast<CVKeywordController>(shared_from_this()));
        scopeBar->reloadData();
    }
    const ns::Dictionary settings = viewSettings();
    // viewSettings gives an empty dictionary when nothing is stored, so whether settings exist has
    // to be asked separately.
    const bool hasSettings = CVDefaults::sharedDefaults().defaultForKey(viewSettingsKey()).isDictionary();
    auto restoreFilter = [&] {
        if (auto tag = settings.find("KeywordSourceSelectionTag"); tag != settings.end() && filterPopUp)
            filterPopUp->selectItemWithTag(tag->second.integerValue());
    };
    // For Gmail messages with this option the bar goes to the labels, and the flag keeps that
    // forced choice out of the settings. The pop-up's choice is still restored and saved as usual.
    if (allMessagesAreGmail() && CVDefaults::sharedDefaults().boolForKey("showOnlyLabelsWhenGmail")) {
        if (hasSettings) {
            if (scopeBar) scopeBar->restoreSelection({{"LabelItem"}});
            restoreFilter();
        }
        shouldSaveSelectedFilters_ = false;
    } else {
        shouldSaveSelectedFilters_ = true;
        if (hasSettings) {
            if (auto stored = settings.find("KeywordScopeBarSelection"); stored != settings.end() && scopeBar) {
                // Mirrors saveSettingsToMutableDictionary: an array of groups, each an array of
                // item identifiers.
                std::vector<std::vector<std::string>> selection;
                for (const auto& group : stored->second.asArray()) {
                    std::vector<std::string> ids;
                    for (const auto& id : group.asArray()) ids.push_back(id.stringValue());
                    selection.push_back(ids);
                }
                scopeBar->restoreSelection(selection);
            }
            restoreFilter();
        }
    }
    // Without a stored string a comma or a semicolon ends a token. The field and its cell each
    // keep a set, so both are given the same one.
    if (keywordTokenField) {
        const ns::Value characters = CVDefaults::sharedDefaults().defaultForKey("tokenizingCharacters");
        const std::string text = characters.isString() ? characters.asString() : ",;";
        keywordTokenField->setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(text)));
        keywordTokenField->cell().setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(text)));
    }
    if (windowTokenArea) {
        auto self = std::static_pointer_cast<CVKeywordController>(shared_from_this());
        windowTokenArea->setSelectionBehavior(2);
        // The string must match the action registered in cls(), or clicks on the buttons would not
        // reach this item.
        windowTokenArea->setTokenAction("toggleKeywordOnWindow:");
        windowTokenArea->setDelegate(self, self);
        windowTokenArea->setDataSource(self);
    }
    recentlyAdded_.clear();
}

// Answers the keywords for a mask and keeps the list per mask, so a later call with the same mask
// gets the same keyword objects without asking the manager.
CorvaneKeywordList CVKeywordController::keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) {
    if (auto it = keywordsByScope_.find(scope); it != keywordsByScope_.end()) return it->second;
    CorvaneKeywordList list;
    for (const auto& k : KeywordManager::sharedInstance().keywordsForAreaView(&area, scope)) {
        // The source is cut down to the bits asked for, which is done on a copy so that the
        // manager's own keyword keeps its full source. A source of 6 under a mask of 20 becomes 4.
        auto copy = k->copy();
        copy->setSource(static_cast<int32_t>(static_cast<uint32_t>(copy->source()) & scope));
        list.push_back(copy);
    }
    keywordsByScope_[scope] = list;
    return list;
}

// An equal keyword already in the list is taken out first, so each appears once and the latest
// addition stands last.
void CVKeywordController::addRecentKeyword(const CorvaneKeywordPtr& keyword) {
    if (!keyword) return;
    recentlyAdded_.erase(std::remove_if(recentlyAdded_.begin(), recentlyAdded_.end(),
                                        [&](const auto& k) { return k->isEqual(*keyword); }),
                         recentlyAdded_.end());
    recentlyAdded_.push_back(keyword);
}

// Adds the button's keyword to the field or removes it, depending on whether the field holds the
// title. The selection's location is used as an index into the tokens, each taking one place in
// the field's text. The value is set first, then the field, the caret and at last the button.
void CVKeywordController::toggleKeywordOnWindow(objc::Object* sender) {
    auto* button = dynamic_cast<CVTokenButton*>(sender);
    if (!button || !button->keyword() || !keywordTokenField) return;
    const auto keyword = button->keyword();
    const std::string title = keyword->title();
    std::vector<std::string> tokens = tokensOf(keywordTokenField->objectValue());
    CVLogBug(1110, "User clicked on keyword: %s \n\t\tCurrent fieldKeywords are %s", title.c_str(),
             describedTokens(tokens).c_str());
    // Without an editor the location stays 0, so a new keyword goes in front of the existing ones,
    // or is appended when there are none.
    appkit::Range sel{0, 0};
    if (auto editor = keywordTokenField->currentEditor()) sel = editor->selectedRange();
    auto at = std::find(tokens.begin(), tokens.end(), title);
    size_t caret;
    if (at == tokens.end()) {
        // With A and B in the field and the caret at 1, C goes between them and the caret moves to
        // 2. A caret at 2 or beyond appends it.
        if (sel.location >= tokens.size()) {
            CVLogBug(1110, "Appending keyword: %s ", title.c_str());
            tokens.push_back(title);
        } else {
            CVLogBug(1110, "Inserting keyword: %s atIndex %ld", title.c_str(), static_cast<long>(sel.location));
            tokens.insert(tokens.begin() + static_cast<long>(sel.location), title);
        }
        addRecentKeyword(keyword);
        caret = std::min(sel.location + 1, tokens.size());
    } else {
        CVLogBug(1110, "Removing keyword: %s", title.c_str());
        // The index is worked out before the erase, which invalidates the iterator. Every token
        // with this title goes.
        const size_t index = static_cast<size_t>(at - tokens.begin());
        tokens.erase(std::remove(tokens.begin(), tokens.end(), title), tokens.end());
        // A token removed before the caret pulls it back by one: with A, B and C and the caret at
        // 3, removing A leaves it at 2. Otherwise it stays, limited to the new count.
        caret = std::min(index < sel.location ? sel.location - 1 : sel.location, tokens.size());
    }
    CVLogBug(1110, "Done keyword are now: %s ", describedTokens(tokens).c_str());
    setKeywords(cleanedKeywords(tokens));
    keywordTokenField->setObjectValue(std::make_shared<const std::vector<std::string>>(tokens));
    // Placed after the new value, since the caret was worked out for the new tokens. The editor is
    // fetched again because setting the value may have changed it.
    if (auto editor = keywordTokenField->currentEditor()) editor->setSelectedRange({caret, 0});
    // The button follows what the field holds now, not the list handed to it.
    const auto now = tokensOf(keywordTokenField->objectValue());
    button->setIsSelected(std::find(now.begin(), now.end(), title) != now.end());
}

// Leading punctuation is ignored on both sides when the typed text has a letter or digit: "wo" and
// "#wo" both find "#Work" and "Work". Typed punctuation alone is compared with the whole title, so
// "#" finds "#Work" but not "Work". Titles without any letter or digit are not offered.
std::vector<std::string> CVKeywordController::completionsAmong(const std::vector<std::string>& candidates,
                                                               const std::vector<std::string>& current,
                                                               const std::string& substring) {
    const auto stem = fromFirstAlphanumeric(substring);
    const std::string wanted = stem.value_or(substring);
    std::vector<std::string> kept;
    for (const auto& candidate : candidates) {
        // This comparison is exact, so "work" is still offered when the field holds "Work".
        if (std::find(current.begin(), current.end(), candidate) != current.end()) continue;
        const auto compared = fromFirstAlphanumeric(candidate);
        if (!compared) continue;
        const std::string against = stem ? *compared : candidate;
        auto match = ns::findIgnoringCaseAndDiacritics(against, wanted);
        // Only a match at the very start counts; "ork" does not find "Work".
        if (match && match->location == 0) kept.push_back(candidate);
    }
    // Titles that differ only in case compare as equal, and the stable sort leaves them in the
    // order of the candidates.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::string& a, const std::string& b) { return ns::compareCaseInsensitive(a, b) < 0; });
    return kept;
}

// Completions come from the same mask as the buttons, so the scope bar and the pop-up narrow both
// alike. Without a token area there is no source for them and the list is empty.
std::optional<std::vector<std::string>> CVKeywordController::tokenField_completionsForSubstring(
    CVTokenField& field, const std::string& substring) {
    if (!windowTokenArea) return std::vector<std::string>{};
    std::vector<std::string> candidates;
    for (const auto& k : keywordsForAreaView(*windowTokenArea, keywordTypeToDisplay()))
        candidates.push_back(k->title());
    return completionsAmong(candidates, tokensOf(field.tokenArray()), substring);
}

std::optional<bool> CVKeywordController::tokenField_shouldAddToken_atIndex(CVTokenField& field,
                                                                           const std::string& token, size_t) {
    // A blank token would be a keyword no lozenge shows, which nobody could see or remove; blanks or
    // invisible characters around it would keep a search for the word shown from finding it.
    if (CVWindowItems::refusesTypedName(token, "keyword")) return false;
    // A token the field already holds is refused. The comparison is exact, so "work" can stand
    // beside "Work".
    const auto current = tokensOf(field.tokenArray());
    if (std::find(current.begin(), current.end(), token) != current.end()) return false;
    // The manager's keyword is preferred because it carries its source and colour; a title it does
    // not know gets a new keyword. Either is remembered for changesWillBeSaved, which is why
    // refused tokens return earlier.
    auto keyword = KeywordManager::sharedInstance().keywordForTitle(token, keywordTypeToDisplay());
    if (!keyword) keyword = CorvaneKeyword::keywordWithTitle(token);
    addRecentKeyword(keyword);
    return true;
}

// Picks the first rule that fits. A local keyword whose source has bit 2 gets 3 if the mask has
// that bit and Finder tags are on; failing that, bit 4 gives 1. A source of 6 therefore gives 3 or
// 1 depending on the mask and the option. The last rule looks at the mask and the messages alone,
// so it also covers a title the manager does not know. The rest is 0.
std::optional<uint64_t> CVKeywordController::tokenField_styleForToken(CVTokenField&, const std::string& token) {
    const uint32_t scope = keywordTypeToDisplay();
    auto kw = KeywordManager::sharedInstance().keywordForTitle(token, scope);
    if (kw && (kw->source() & kCVKeywordSourceLocal)) {
        if ((scope & 2) && (kw->source() & 2) && CVDefaults::sharedDefaults().boolForKey("includeFinderTags")) return 3;
        if (kw->source() & 4) return 1;
    }
    if ((scope & 4) && allMessagesAreGmail() &&
        CVDefaults::sharedDefaults().defaultForKey("corvaneAutoSetAsGmailLabel").boolValue())
        return 1;
    return 0;
}

// The colour follows the style, so both stay consistent when the rules there change. Only style 3
// uses the keyword's own colour; the other two are fixed.
std::optional<appkit::Color> CVKeywordController::tokenField_colorForToken(CVTokenField& field,
                                                                           const std::string& token) {
    const uint32_t scope = keywordTypeToDisplay();
    auto kw = KeywordManager::sharedInstance().keywordForTitle(token, scope);
    const auto style = tokenField_styleForToken(field, token).value_or(0);
    if (style == 3 && kw) return kw->color();
    if (style == 1) return appkit::Color::calibratedRGB(0.588, 0.749, 0.929, 1.0);
    return appkit::Color::calibratedRGB(0.851, 0.906, 0.973, 1.0);
}

// The menu has one entry, to add or to remove, depending on the preferred titles at this moment.
// The token goes along as the represented object, from which the action takes its title.
std::optional<std::shared_ptr<appkit::Menu>> CVKeywordController::tokenField_menuForToken_atIndex(
    CVTokenField&, const std::string& token, size_t) {
    auto menu = appkit::Menu::make();
    auto preferred = KeywordManager::sharedInstance().titlesOfPreferredKeywords();
    const bool isPreferred = std::find(preferred.begin(), preferred.end(), token) != preferred.end();
    auto item = appkit::MenuItem::make(
        formatWithTitle(CVPluginLocalizedString(isPreferred ? "Remove from Preferences" : "Add to Preferences"), token),
        isPreferred ? "removeFromPreferredKeywords:" : "addToPreferredKeywords:", "");
    item->setTarget(this);
    item->setRepresentedObject(ns::Value(token));
    menu->addItem(item);
    return menu;
}

// Runs while the field still holds the old tokens, as the removed ones are found by comparing
// those with the new list. It only switches buttons off; tokenField_didChangeTokens brings them
// fully into line.
void CVKeywordController::tokenField_willChangeTokens(CVTokenField& field, const CVTokenArray& tokens) {
    const auto next = tokensOf(tokens);
    std::vector<std::string> removed;
    for (const auto& t : tokensOf(field.tokenArray()))
        if (std::find(next.begin(), next.end(), t) == next.end()) removed.push_back(t);
    if (removed.empty() || !windowTokenArea) return;
    for (const auto& b : windowTokenArea->buttons())
        if (std::find(removed.begin(), removed.end(), b->keyword()->title()) != removed.end()) b->setIsSelected(false);
}

// Sets each button to match the tokens, in both directions, and touches only those whose state
// differs. The value is then taken from the field itself and goes through setTagData, so typed
// tokens get the same cleaning and Gmail filter as loaded ones.
void CVKeywordController::tokenField_didChangeTokens(CVTokenField& field, const CVTokenArray& tokens) {
    const auto now = tokensOf(tokens);
    if (windowTokenArea)
        for (const auto& b : windowTokenArea->buttons()) {
            const bool in = std::find(now.begin(), now.end(), b->keyword()->title()) != now.end();
            if (b->isSelected() != in) b->setIsSelected(in);
        }
    ns::Array titles;
    for (const auto& t : tokensOf(field.objectValue())) titles.emplace_back(t);
    setTagData({{"corvaneKeyWords", ns::Value(titles)}});
}

void CVKeywordController::controlDidResignFirstResponder(CVTokenField& field) {
    // A field without a value leaves the keywords as they are; an empty array, in contrast,
    // empties the list.
    if (!field.objectValue()) return;
    ns::Array titles;
    for (const auto& t : *field.objectValue()) titles.emplace_back(t);
    setTagData({{"corvaneKeyWords", ns::Value(titles)}});
}

// The identifiers are what keywordTypeToDisplay compares and the settings store, so they must stay
// as they are, while the localized labels are for display alone. The Finder item appears under the
// same condition that lets its bit through there.
std::vector<appkit::ScopeBarGroup> CVKeywordController::groupsForScopeBar(appkit::ScopeBar&) {
    appkit::ScopeBarGroup group;
    group.selectionMode = appkit::ScopeBarSelectionModeSingle;
    group.items.push_back({"PreferredItem", CVPluginLocalizedString("KEYWORDS_SCOPE")});
    group.items.push_back({"LabelItem", CVPluginLocalizedString("GMAIL_LABELS_SCOPE")});
    if (CV_OSVersion() >= 9 && CVDefaults::sharedDefaults().boolForKey("includeFinderTags"))
        group.items.push_back({"FinderItem", CVPluginLocalizedString("FINDERTAGS_SCOPE")});
    if (CVDefaults::sharedDefaults().boolForKey("includeSharedKeywords"))
        group.items.push_back({"HostedItem", CVPluginLocalizedString("HOSTED_SCOPE")});
    return {group};
}

// The arguments are ignored because the layout reads the whole selection from the bar again.
void CVKeywordController::scopeBarSelectedStateChanged(appkit::ScopeBar&, const std::string&, size_t, bool) {
    retile();
}
