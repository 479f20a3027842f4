/*
 * Collects keyword changes for several messages as two lists, titles to add and titles to remove.
 * setTagData keeps the keywords the messages bring, configureWindowItem fills the two token
 * fields, and tagData reads the lists back out of those fields. One token area serves both fields:
 * the field that gains focus sets currentTokenAreaDisplay_, which decides what keywordsForAreaView
 * lists and which field a clicked token goes to. Scope bar and pop-up changes refresh
 * addKeywordDisplayFilter_, which tileView applies to the area before sizing the row.
 */
#include "src/tagwindow/CVMultiMessageKeywordController.h"

#include <algorithm>

#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/ScopeBar.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVTokenButton.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {

// Every kind of keyword but muted labels: what the remove mode lists.
constexpr int32_t kRemoveModeScope = 119;
// Heights in points. The chrome is the collapsed height plus the 24-point line that holds the
// scope bar and pop-up (81 + 24 = 105), so the two must change together. The token list grows up
// to 136 and scrolls beyond that.
constexpr double kAreaCap = 136, kChromeHeight = 105, kCollapsedHeight = 81;

// A null token array counts as no tokens, so callers can use the result without a null test.
std::vector<std::string> tokensOf(const CVTokenArray& tokens) { return tokens ? *tokens : std::vector<std::string>{}; }

ns::Value arrayOf(const std::vector<std::string>& titles) {
    ns::Array out;
    for (const auto& t : titles) out.emplace_back(t);
    return ns::Value(out);
}

// The match is exact, case included: "Work" and "work" are different titles here.
// keywordsForAreaView upper-cases both sides first where it wants them to be equal.
bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// shared_from_this needs the controller to be owned by a shared_ptr already, so this can't run
// from its constructor. Both fields get the same delegate; its methods tell them apart by
// comparing addresses with the two outlets, not by the identifier.
std::shared_ptr<CVTokenField> tokenField(CVMultiMessageKeywordController& item, const std::string& identifier,
                                         appkit::Rect frame) {
    auto field = CVTokenField::make(frame);
    field->setIdentifier(identifier);
    field->setDelegate(std::static_pointer_cast<CVMultiMessageKeywordController>(item.shared_from_this()));
    return field;
}

std::shared_ptr<appkit::TextField> label(const std::string& text, appkit::Rect frame, long tag = 0) {
    auto field = appkit::TextField::make(text, false, tag);
    field->setFrame(frame);
    field->setBezeled(false);
    field->setDrawsBackground(false);
    return field;
}

// "MultiMessageKeywordViews": the title, the add and remove fields, the disclosure button and the
// expanded part (scope bar, filter pop-up, remove-all button, the area in its scroll view).
std::vector<std::shared_ptr<objc::Object>> buildMultiMessageKeywordViews(objc::Object& owner) {
    // The reference cast throws std::bad_cast for an owner of another class, before any view is
    // built or outlet set.
    auto& item = dynamic_cast<CVMultiMessageKeywordController&>(owner);
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, kCollapsedHeight));
    view->addSubview(label(CVWindowItems::localizedLabelForIdentifier("Keywords"), appkit::makeRect(8, 8, 80, 17), 1));
    view->addSubview(label(CVPluginLocalizedString("Add"), appkit::makeRect(8, 30, 80, 17)));
    view->addSubview(label(CVPluginLocalizedString("Remove"), appkit::makeRect(8, 56, 80, 17)));
    auto add = tokenField(item, "addKeywords", appkit::makeRect(90, 27, 200, 22));
    auto remove = tokenField(item, "removeKeywords", appkit::makeRect(90, 53, 200, 22));
    view->addSubview(add);
    view->addSubview(remove);
    auto disclosure = appkit::Button::make(appkit::ButtonType::Switch, "", 0, &item, "toggleExpandedView:");
    disclosure->setFrame(appkit::makeRect(296, 8, 16, 16));
    disclosure->setIdentifier("multiKeywordDisclosure");
    // The expanded part is visible from the start, so the arrow has to start in the On state to
    // agree with it.
    disclosure->setState(appkit::ControlState::On);
    view->addSubview(disclosure);
    auto expanded = appkit::View::make(appkit::makeRect(0, kCollapsedHeight, 320, 24));
    expanded->setFlipped(true);
    auto bar = appkit::ScopeBar::make(appkit::makeRect(4, 0, 224, 24));
    expanded->addSubview(bar);
    auto filter = appkit::PopUpButton::make(appkit::makeRect(230, 1, 86, 22));
    filter->setIdentifier("keywordFilter");
    // The tags, not the names, are what settings store: saveSettingsToMutableDictionary writes the
    // selected tag and configureWindowItem picks 0 or 1 by number. Renumbering them would change
    // what already saved settings select.
    for (auto [name, tag] :
         {std::pair{"Preferred", 0}, std::pair{"In Use", 1}, std::pair{"Both", 2}, std::pair{"Recent", 3}})
        filter->addItem(name, tag);
    filter->setTarget(&item);
    filter->setAction("filterAction:");
    expanded->addSubview(filter);
    auto removeAll = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, CVPluginLocalizedString("Remove All"), 0,
                                          &item, "removeAll:");
    // The button gets no superview here. awakeFromNib overwrites this origin with the pop-up's,
    // (230, 1), and the size equals the pop-up's so that either can take the same spot.
    removeAll->setFrame(appkit::makeRect(0, 0, 86, 22));
    removeAll->setIdentifier("removeAll");
    // The scroll view starts with no height; tileView gives it one after the area has laid out its
    // tokens.
    auto scroll = CVFocusRingScrollView::make(appkit::makeRect(8, 24, 304, 0));
    auto area = CVKeywordTokenAreaView::make(appkit::makeRect(0, 0, 304, 1));
    scroll->setDocumentView(area);
    expanded->addSubview(scroll);
    view->addSubview(expanded);
    view->setFirstKeyView(add);
    view->setLastKeyView(remove);
    add->setNextKeyView(remove);
    // The outlets must all be set before awakeFromNib runs, because it wires delegates, actions
    // and the data source through them and skips those that are null.
    item.windowItemView = view;
    item.expandedView = expanded;
    item.expandedViewDisclosureArrow = disclosure;
    item.addKeywordTokenField = add;
    item.removeKeywordTokenField = remove;
    item.removeAllButton = removeAll;
    item.windowTokenArea = area;
    item.windowScrollView = scroll;
    item.scopeBar = bar;
    item.filterPopUp = filter;
    // The remove-all button is returned beside the item view because it isn't part of that view's
    // tree yet.
    return {view, removeAll};
}

}  // namespace

objc::Class CVMultiMessageKeywordController::cls() {
    // The static initialiser runs once, at the first call, and registers the view builder before
    // the class. Both token button selectors lead to toggleKeywordOnWindow, so a click does the
    // same under either action name.
    static objc::Class cls = [] {
        appkit::Nib::registerNib("MultiMessageKeywordViews", buildMultiMessageKeywordViews);
        return objc::ClassBuilder("CVMultiMessageKeywordController", CVKeywordController::cls())
            .instancesAre<CVMultiMessageKeywordController>()
            .method("toggleKeywordOnWindow:", [](CVMultiMessageKeywordController* self,
                                                 objc::Object* sender) { self->toggleKeywordOnWindow(sender); })
            .method("performTokenButtonAction:", [](CVMultiMessageKeywordController* self,
                                                    objc::Object* sender) { self->toggleKeywordOnWindow(sender); })
            .method("filterAction:",
                    [](CVMultiMessageKeywordController* self, objc::Object* sender) { self->filterAction(sender); })
            .method("removeAll:",
                    [](CVMultiMessageKeywordController* self, objc::Object* sender) { self->removeAll(sender); })
            .registerClass();
    }();
    return cls;
}

// ---- Tag data ---------------------------------------------------------------------------------------------

void CVMultiMessageKeywordController::setTagData(const ns::Dictionary& tags) {
    // The result lands in keywords_ alone; the lists of titles to add and remove stay as they are.
    // An empty array still leaves a list, if an empty one, whereas the early return below leaves
    // none.
    auto it = tags.find("corvaneKeyWords");
    // Null and the mixed marker both mean the messages bring no list to work on.
    if (it == tags.end() || it->second.isNull() || CorvaneData::isMultiple(it->second)) {
        keywords_.reset();
        return;
    }
    // Entries that aren't strings are dropped rather than converted, so a stray number can't turn
    // into a keyword title.
    std::vector<std::string> titles;
    for (const auto& t : it->second.asArray())
        if (t.isString()) titles.push_back(t.asString());
    keywords_ = cleanedKeywords(titles);
}

// The fields are asked first because typed tokens and the result of removeAll live there.
// addKeywords_ and removeKeywords_ are written by a token click or a clear, and they answer here
// as long as the fields don't exist.
ns::Dictionary CVMultiMessageKeywordController::tagData() const {
    const auto added = addKeywordTokenField ? tokensOf(addKeywordTokenField->tokenArray()) : addKeywords_;
    const auto removed = removeKeywordTokenField ? tokensOf(removeKeywordTokenField->tokenArray()) : removeKeywords_;
    return {{"MultiMessagesAddedKeywords", arrayOf(added)}, {"MultiMessagesRemovedKeywords", arrayOf(removed)}};
}

// Taking the focus away first ends editing in the window, so that text still being typed can
// become a token before tagData reads the fields. The method is const but does change the window's
// focus.
ns::Dictionary CVMultiMessageKeywordController::windowItemTagData() const {
    if (windowItemView)
        if (auto window = windowItemView->window()) window->makeFirstResponder(nullptr);
    return tagData();
}

// Clearing several messages means removing what they have, so the whole of keywords_ becomes the
// remove list and nothing is left to add. The fields show this once configureWindowItem has run.
void CVMultiMessageKeywordController::tagDataWasCleared() {
    removeKeywords_ = keywords_.value_or(std::vector<std::string>{});
    addKeywords_.clear();
    configureWindowItem();
}

// The messages' keywords replace whatever the remove field held, rather than being appended to it.
// With no known list the field ends up empty. tagData picks the result up from the field.
void CVMultiMessageKeywordController::removeAll(objc::Object*) {
    if (removeKeywordTokenField)
        removeKeywordTokenField->setTokenArray(CVMakeTokenArray(keywords_.value_or(std::vector<std::string>{})));
}

// ---- Configuring and saving -------------------------------------------------------------------------------

void CVMultiMessageKeywordController::configureWindowItem() {
    // Both fields are needed: with either one missing nothing is configured, and the pop-up and
    // the filter keep their state too.
    if (!addKeywordTokenField || !removeKeywordTokenField) return;
    auto window = addKeywordTokenField->window();
    const bool wasFirst =
        window && std::dynamic_pointer_cast<CVTokenField>(window->firstResponder()) == addKeywordTokenField;
    // The add field gives up the focus while its tokens are replaced, so that no live editor sits
    // on the old contents, and gets it back afterwards. Focus on another view is left alone.
    if (wasFirst) window->makeFirstResponder(nullptr);
    addKeywordTokenField->setTokenArray(CVMakeTokenArray(addKeywords_));
    removeKeywordTokenField->setTokenArray(CVMakeTokenArray(removeKeywords_));
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (wasFirst) window->makeFirstResponder(addKeywordTokenField);
    int64_t tag;
    const ns::Value setting = CVDefaults::sharedDefaults().defaultForKey("defaultKeywordFilterSelection");
    // A stored setting is limited to the first two pop-up entries: 3 becomes 1 and -1 becomes 0.
    // Without a setting, messages that are all from Gmail start on tag 1 and others on tag 0.
    if (!setting.isNull())
        tag = std::clamp<int64_t>(setting.integerValue(), 0, 1);
    else
        tag = allMessagesAreGmail() ? 1 : 0;
    // The tag must be selected before the filter is computed below, or the area would list the
    // previous choice.
    if (filterPopUp) filterPopUp->selectItemWithTag(tag);
    // The add area lists what the controls now show, restored or default.
    addKeywordDisplayFilter_ = keywordTypeToDisplay();
}

// The answer is true on every path; the method is called for its side effects on the keyword
// manager. Titles in the remove field play no part in it.
bool CVMultiMessageKeywordController::changesWillBeSaved() {
    const auto tokens = addKeywordTokenField ? tokensOf(addKeywordTokenField->tokenArray()) : addKeywords_;
    if (tokens.empty()) return true;
    auto& manager = KeywordManager::sharedInstance();
    // A keyword can be recorded in recentlyAdded_ and then taken out of the field again, or belong
    // to the remove field. Checking against the add field's present tokens keeps those out of the
    // recent list.
    for (const auto& k : recentlyAdded_)
        if (contains(tokens, k->title())) manager.addRecentKeyword(k);
    if (CVDefaults::sharedDefaults().defaultForKey("corvaneAutoAddKeywords").boolValue())
        manager.addPreferredKeywordsWithTitles(tokens);
    return true;
}

// Writes the two entries that awakeFromNib reads back under viewSettingsKey. The pop-up's tag is
// stored even if there is no scope bar.
void CVMultiMessageKeywordController::saveSettingsToMutableDictionary(ns::Dictionary& settings) {
    if (filterPopUp) settings["KeywordSourceSelectionTag"] = ns::Value(filterPopUp->selectedTag());
    if (!scopeBar) return;
    const auto selection = scopeBar->selectedItems();
    bool any = false;
    ns::Array groups;
    for (const auto& group : selection) {
        ns::Array ids;
        // Groups without a selection are kept as empty arrays, so that the position in the outer
        // array still names the group. With the second of two groups selected the result is [[],
        // ["x"]].
        for (const auto& id : group) ids.emplace_back(id);
        any = any || !group.empty();
        groups.emplace_back(ids);
    }
    // If no group has a selection, the key is not written, and an entry already in the dictionary
    // stays.
    if (any) settings["KeywordScopeBarSelection"] = ns::Value(groups);
}

// Connects the loaded views in a fixed order: delegates and data source first, then the scope
// bar's contents, then the stored selection that applies to those contents.
void CVMultiMessageKeywordController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    auto self = std::static_pointer_cast<CVMultiMessageKeywordController>(shared_from_this());
    if (scopeBar) {
        scopeBar->setTag(202);
        scopeBar->setSmartResizingEnabled(false);
        scopeBar->setDelegate(self);
    }
    if (filterPopUp) filterPopUp->selectItemWithTag(0);
    if (windowTokenArea) {
        windowTokenArea->setSelectionBehavior(2);
        windowTokenArea->setTokenAction("toggleKeywordOnWindow:");
        windowTokenArea->setDelegate(self, self);
        windowTokenArea->setDataSource(self);
    }
    if (removeAllButton && filterPopUp && scopeBar) {
        // The button moves into the pop-up's place and superview, so showing one means hiding the
        // other. The row starts in add mode, hence the visible pop-up;
        // controlDidBecomeFirstResponder swaps them.
        removeAllButton->setFrameOrigin(filterPopUp->frame().origin);
        if (auto super = scopeBar->superview()) super->addSubview(removeAllButton);
        removeAllButton->setHidden(true);
        filterPopUp->setHidden(false);
    }
    if (scopeBar) scopeBar->reloadData();
    // This value reflects the selection before stored settings are applied. configureWindowItem
    // computes it again after choosing the tag.
    addKeywordDisplayFilter_ = keywordTypeToDisplay();
    const ns::Value stored = CVDefaults::sharedDefaults().defaultForKey(viewSettingsKey());
    if (stored.isDictionary()) {
        const ns::Dictionary& settings = stored.asDictionary();
        if (auto it = settings.find("KeywordScopeBarSelection"); it != settings.end() && scopeBar) {
            std::vector<std::vector<std::string>> selection;
            for (const auto& group : it->second.asArray()) {
                std::vector<std::string> ids;
                for (const auto& id : group.asArray()) ids.push_back(id.stringValue());
                selection.push_back(ids);
            }
            scopeBar->restoreSelection(selection);
        }
        if (auto it = settings.find("KeywordSourceSelectionTag"); it != settings.end() && filterPopUp)
            filterPopUp->selectItemWithTag(it->second.integerValue());
    }
    if (addKeywordTokenField) {
        const ns::Value characters = CVDefaults::sharedDefaults().defaultForKey("tokenizingCharacters");
        // Without a string setting, a comma or a semicolon ends a token. The same set goes to the
        // field and to its cell, and the remove field is not given one here.
        const std::string text = characters.isString() ? characters.asString() : ",;";
        addKeywordTokenField->setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(text)));
        addKeywordTokenField->cell().setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(text)));
    }
    // Cleared last, so that changesWillBeSaved sees just the keywords added after loading.
    recentlyAdded_.clear();
}

// ---- Layout -------------------------------------------------------------------------------------------------

void CVMultiMessageKeywordController::retileWithFilter() {
    // Marking the item view alone would leave the new filter waiting for the next layout, so the
    // tagging window is asked to tile at once. With another kind of window delegate only the mark
    // is set.
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->tile();
}

// The sender is ignored; the filter is computed afresh from the controls, as it depends on the
// scope bar as well as on the pop-up.
void CVMultiMessageKeywordController::filterAction(objc::Object*) {
    addKeywordDisplayFilter_ = keywordTypeToDisplay();
    retileWithFilter();
}

void CVMultiMessageKeywordController::scopeBarSelectedStateChanged(appkit::ScopeBar&, const std::string&, size_t,
                                                                   bool) {
    addKeywordDisplayFilter_ = keywordTypeToDisplay();
    retileWithFilter();
}

// Fills the area, measures it, then sizes the views around it. The order matters, because
// tiledHeight depends on the tokens shown. For a list 200 high the scroll view gets 136, the item
// view 241 and the expanded part 160, while the area itself stays 200. For a list 50 high these
// are 50, 155 and 74.
void CVMultiMessageKeywordController::tileView(CVItemView& view) {
    CVInterfaceItemController::tileView(view);
    if (&view != windowItemView.get()) return;
    const double width = view.frame().width();
    // In remove mode the area is not reloaded with the add filter; it keeps the list that
    // controlDidBecomeFirstResponder gave it.
    if (expandedView && !expandedView->isHidden() && windowTokenArea && windowScrollView) {
        if (currentTokenAreaDisplay_ == 0)
            windowTokenArea->displayKeywordsOfType(static_cast<int32_t>(addKeywordDisplayFilter_));
        windowTokenArea->selectKeywordsWithTitles(keywords_.value_or(std::vector<std::string>{}));
        const double h = windowTokenArea->tiledHeight();
        const double shown = std::min(h, kAreaCap);
        // The area keeps its whole height inside the scroll view, so every token can be scrolled to.
        windowTokenArea->setFrameSize({windowScrollView->frame().width(), std::max(h, 1.0)});
        view.setFrameSize({width, shown + kChromeHeight});
        windowScrollView->setFrameSize({windowScrollView->frame().width(), shown});
        expandedView->setFrameSize({expandedView->frame().width(), shown + kChromeHeight - kCollapsedHeight});
        windowScrollView->contentView()->scrollToPoint({0, 0});
        windowTokenArea->setNeedsDisplay();
    } else {
        view.setFrameSize({width, kCollapsedHeight});
    }
    // The row's height may have changed, so the window must lay out its other rows again.
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->setNeedsTiling(true);
}

// ---- The two fields ---------------------------------------------------------------------------------------

void CVMultiMessageKeywordController::controlDidBecomeFirstResponder(CVTokenField& field) {
    // The mode has to be set before the area reloads, since keywordsForAreaView branches on it. It
    // outlasts the focus: controlDidResignFirstResponder does nothing, so a click in the area
    // still goes to the field that was used last.
    if (&field == addKeywordTokenField.get()) {
        if (scopeBar) scopeBar->setHidden(false);
        if (removeAllButton) removeAllButton->setHidden(true);
        if (filterPopUp) filterPopUp->setHidden(false);
        currentTokenAreaDisplay_ = 0;
        if (windowTokenArea) windowTokenArea->displayKeywordsOfType(static_cast<int32_t>(addKeywordDisplayFilter_));
    } else if (&field == removeKeywordTokenField.get()) {
        currentTokenAreaDisplay_ = 1;
        if (scopeBar) scopeBar->setHidden(true);
        if (removeAllButton) removeAllButton->setHidden(false);
        if (filterPopUp) filterPopUp->setHidden(true);
        if (windowTokenArea) {
            // The area's current filter has to be read before the next call replaces it with the
            // remove mode's scope.
            addKeywordDisplayFilter_ = static_cast<uint32_t>(windowTokenArea->displayTypeFilter());
            windowTokenArea->displayKeywordsOfType(kRemoveModeScope);
        }
    } else {
        return;
    }
    retileWithFilter();
}

CorvaneKeywordList CVMultiMessageKeywordController::keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) {
    // In remove mode the scope is ignored and the list is built from the messages' own titles, in
    // their order. Otherwise the base class answers.
    if (currentTokenAreaDisplay_ != 1) return CVKeywordController::keywordsForAreaView(area, scope);
    auto& manager = KeywordManager::sharedInstance();
    std::vector<std::string> labels;
    // Labels and shared titles are upper-cased once, ahead of the loop, so that "Work" matches
    // "WORK" whatever the spelling on the message.
    for (const auto& l : manager.gmailLabelStrings()) labels.push_back(ns::toUpper(l));
    std::vector<std::string> shared;
    for (const auto& k : manager.sharedKeywords()) shared.push_back(ns::toUpper(k->title()));
    const CorvaneKeywordList finder = manager.finderTags();
    CorvaneKeywordList list;
    for (const auto& title : keywords_.value_or(std::vector<std::string>{})) {
        auto keyword = CorvaneKeyword::keywordWithTitle(title);
        const std::string upper = ns::toUpper(title);
        // The sources are tried in a set order, Gmail label, shared, Finder tag, and a later match
        // is applied after an earlier one. A Finder tag also hands over its colour; the first tag
        // with the title is used.
        if (contains(labels, upper)) keyword->setSource(kCVKeywordSourceGmailLabel);
        if (contains(shared, upper)) keyword->setSource(kCVKeywordSourceShared);
        for (const auto& tag : finder)
            if (ns::toUpper(tag->title()) == upper) {
                keyword->setSource(kCVKeywordSourceFinderTag);
                keyword->setColorIdentifier(tag->colorIdentifier());
                break;
            }
        list.push_back(keyword);
    }
    return list;
}

std::optional<std::vector<std::string>> CVMultiMessageKeywordController::tokenField_completionsForSubstring(
    CVTokenField& field, const std::string& substring) {
    std::vector<std::string> candidates;
    // The remove field completes from the messages' keywords, since it accepts no others. The add
    // field calls the base class by name, which goes round the override above and so doesn't
    // depend on the mode the area is in.
    if (&field == removeKeywordTokenField.get()) {
        candidates = keywords_.value_or(std::vector<std::string>{});
    } else if (windowTokenArea) {
        for (const auto& k : CVKeywordController::keywordsForAreaView(*windowTokenArea, keywordTypeToDisplay()))
            candidates.push_back(k->title());
    }
    return completionsAmong(candidates, tokensOf(field.tokenArray()), substring);
}

std::optional<bool> CVMultiMessageKeywordController::tokenField_shouldAddToken_atIndex(CVTokenField& field,
                                                                                       const std::string& token,
                                                                                       size_t) {
    // The remove field takes just titles the messages have, spelled exactly so, and none at all if
    // there is no list.
    if (&field == removeKeywordTokenField.get()) return keywords_ && contains(*keywords_, token);
    if (CVWindowItems::refusesTypedName(token, "keyword") || contains(tokensOf(field.tokenArray()), token))
        return false;
    // A title the manager doesn't know gets a new keyword, so that typed names reach the recent
    // list too. Refused names and duplicates have returned before this and leave no trace there.
    auto keyword = KeywordManager::sharedInstance().keywordForTitle(token, keywordTypeToDisplay());
    if (!keyword) keyword = CorvaneKeyword::keywordWithTitle(token);
    addRecentKeyword(keyword);
    return true;
}

std::optional<uint64_t> CVMultiMessageKeywordController::tokenField_styleForToken(CVTokenField&,
                                                                                  const std::string& token) {
    // The source is tested bit by bit, Finder tag first. A keyword with both bits has style 3 if
    // Finder tags are switched on and style 1 if not; unknown titles get 0.
    auto kw = KeywordManager::sharedInstance().keywordForTitle(token, keywordTypeToDisplay());
    if (kw && (kw->source() & kCVKeywordSourceFinderTag) &&
        CVDefaults::sharedDefaults().boolForKey("includeFinderTags"))
        return 3;
    if (kw && (kw->source() & kCVKeywordSourceGmailLabel)) return 1;
    return 0;
}

std::optional<appkit::Color> CVMultiMessageKeywordController::tokenField_colorForToken(CVTokenField& field,
                                                                                       const std::string& token) {
    const auto style = tokenField_styleForToken(field, token).value_or(0);
    // Style 3 takes the keyword's own colour. Should the lookup find nothing, the code falls
    // through to the pale blue used for style 0.
    if (style == 3)
        if (auto kw = KeywordManager::sharedInstance().keywordForTitle(token, keywordTypeToDisplay()))
            return kw->color();
    if (style == 1) return appkit::Color::calibratedRGB(0.588, 0.749, 0.929, 1.0);
    return appkit::Color::calibratedRGB(0.851, 0.906, 0.973, 1.0);
}

void CVMultiMessageKeywordController::tokenField_willChangeTokens(CVTokenField& field, const CVTokenArray& tokens) {
    const auto next = tokensOf(tokens);
    if (!windowTokenArea) return;
    // The field still holds the old tokens at this point, which makes the comparison possible.
    // Going from [a, b] to [b] deselects the button for a and leaves the others as they were.
    const auto before = tokensOf(field.tokenArray());
    for (const auto& b : windowTokenArea->buttons()) {
        const std::string title = b->keyword()->title();
        if (contains(before, title) && !contains(next, title)) {
            b->setIsSelected(false);
            b->setNeedsDisplay();
        }
    }
}

// This half only selects buttons; titles that went away were deselected in
// tokenField_willChangeTokens.
void CVMultiMessageKeywordController::tokenField_didChangeTokens(CVTokenField&, const CVTokenArray& tokens) {
    const auto now = tokensOf(tokens);
    if (!windowTokenArea) return;
    for (const auto& b : windowTokenArea->buttons())
        if (contains(now, b->keyword()->title())) b->setIsSelected(true);
}

// The caret's location is used as an index into the tokens. With [a, b] and the caret at 1, adding
// c gives [a, c, b] and caret 2. Removing a from [a, b, c] with the caret at 3 gives [b, c] and
// caret 2. Without an editor the location is 0, so a new token goes to the front.
void CVMultiMessageKeywordController::toggleKeywordInTokenField(const CorvaneKeywordPtr& keyword, CVTokenField& field) {
    const std::string title = keyword->title();
    std::vector<std::string> tokens = tokensOf(field.objectValue());
    appkit::Range sel{0, 0};
    if (auto editor = field.currentEditor()) sel = editor->selectedRange();
    auto at = std::find(tokens.begin(), tokens.end(), title);
    size_t caret;
    if (at == tokens.end()) {
        if (sel.location >= tokens.size())
            tokens.push_back(title);
        else
            tokens.insert(tokens.begin() + static_cast<long>(sel.location), title);
        addRecentKeyword(keyword);
        caret = std::min(sel.location + 1, tokens.size());
    } else {
        const size_t index = static_cast<size_t>(at - tokens.begin());
        tokens.erase(std::remove(tokens.begin(), tokens.end(), title), tokens.end());
        // Removing a token before the caret moves the caret back by one; otherwise it stays. The
        // limit keeps it from passing the end of the shortened list.
        caret = std::min(index < sel.location ? sel.location - 1 : sel.location, tokens.size());
    }
    field.setObjectValue(CVMakeTokenArray(tokens));
    // Setting the value replaces the editor's contents, so the caret is put back afterwards, with
    // the editor fetched anew.
    if (auto editor = field.currentEditor()) editor->setSelectedRange({caret, 0});
}

// Handles a click on a token in the area. The field does the toggling, then the stored list is
// read back from it, so the list, the field and the button's selection agree.
void CVMultiMessageKeywordController::toggleKeywordOnWindow(objc::Object* sender) {
    auto* button = dynamic_cast<CVTokenButton*>(sender);
    if (!button || !button->keyword()) return;
    const bool removing = currentTokenAreaDisplay_ == 1;
    auto field = removing ? removeKeywordTokenField : addKeywordTokenField;
    if (!field) return;
    toggleKeywordInTokenField(button->keyword(), *field);
    auto& list = removing ? removeKeywords_ : addKeywords_;
    list = tokensOf(field->objectValue());
    button->setIsSelected(contains(list, button->keyword()->title()));
}
