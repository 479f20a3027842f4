// The keyword area of the preference pane and the keyword list's actions.
#include <algorithm>
#include <set>

#include "platform/appkit/Menu.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/preferences/ui/CVPreferencesController.h"
#include "src/preferences/ui/CVPreferencesServices.h"
#include "src/tagdata/CVSharedKeywords.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagwindow/CVTokenButton.h"

namespace {

using Tokens = std::vector<std::shared_ptr<CVTokenButton>>;

// The key for every title comparison by set or equality here: "Work" and "WORK" both become "WORK"
// and count as the same keyword.
std::string upper(const std::string& text) { return ns::toUpper(text); }

KeywordManager& manager() { return KeywordManager::sharedInstance(); }

}  // namespace

// ---- The area's data source --------------------------------------------------------------------------

CorvaneKeywordList CVPreferencesController::keywordsForAreaView(CVKeywordTokenAreaView& area, uint32_t scope) {
    return manager().keywordsForAreaView(&area, scope);
}

// The answer is true whatever the list holds; the manager's call gives no result to pass on.
bool CVPreferencesController::removeKeywords(const CorvaneKeywordList& keywords) {
    manager().removeKeywords(keywords);
    return true;
}

bool CVPreferencesController::reorderKeywords(const CorvaneKeywordList& moved, const CorvaneKeywordPtr& anchor) {
    manager().reorderKeywords(moved, anchor);
    return true;
}

// Changes one flag of the area's type filter and keeps the rest: with filter 5, switching bit 2 on
// gives 7, and switching it off again gives 5. The new filter is set before tiling so that the
// layout works from it.
void CVPreferencesController::setDisplayFilterBit(uint32_t bit, bool on, bool animate) {
    if (!tokenAreaView) return;
    uint32_t filter = static_cast<uint32_t>(tokenAreaView->displayTypeFilter());
    filter = on ? (filter | bit) : (filter & ~bit);
    tokenAreaView->displayKeywordsOfType(static_cast<int32_t>(filter));
    tokenAreaView->tileWithRefilter(true, false, animate);
}

// The notification's content isn't used; the area is laid out afresh whatever changed.
void CVPreferencesController::keywordsDidChange(const ns::Notification&) {
    if (tokenAreaView) tokenAreaView->tileWithRefilter(true, true, false, [] {});
}

// ---- Token menu and label toggles --------------------------------------------------------------------

Tokens CVPreferencesController::actedOnTokens(CVTokenButton& clicked) const {
    // A click on a selected token acts on the whole selection, a click elsewhere only on the
    // clicked token. With three tokens selected, opening the menu on a fourth gives a list of that
    // one. Buttons are compared by address.
    Tokens selected = tokenAreaView ? tokenAreaView->selectedButtons() : Tokens{};
    for (const auto& b : selected)
        if (b.get() == &clicked) return selected;
    return {std::static_pointer_cast<CVTokenButton>(clicked.shared_from_this())};
}

std::shared_ptr<appkit::Menu> CVPreferencesController::menuForToken(CVTokenButton& token) {
    // The token list is fixed when the menu is built and shared by its items, so a later change of
    // selection doesn't alter what the chosen action works on.
    auto tokens = std::make_shared<Tokens>(actedOnTokens(token));
    auto menu = appkit::Menu::make();
    // Turned off because AppKit would otherwise decide for itself which items are enabled.
    menu->setAutoenablesItems(false);
    // The check marks reflect the clicked token alone, even when the actions will cover a larger
    // selection. A token without a keyword counts as source 0, so neither label flag is set.
    const int32_t source = token.keyword() ? token.keyword()->source() : 0;
    // A muted keyword is still a label, so either flag checks the first item and brings in the
    // muted item below.
    const bool label = source & (kCVKeywordSourceGmailLabel | kCVKeywordSourceMuted);
    auto add = [&](const char* key, const char* action, bool on) {
        auto item = appkit::MenuItem::make(CVPluginLocalizedString(key), action);
        item->setTarget(this);
        item->setRepresentedObject(ns::Value::object(tokens));
        item->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
        menu->addItem(item);
    };
    add("GMAIL_LABEL_MENU_ITEM", "toggleGmailLabelStatus:", label);
    if (label) add("GMAIL_MUTED_LABEL_MENU_ITEM", "toggleMutedLabelStatus:", source & kCVKeywordSourceMuted);
    add("REMOVE_LABEL_FROM_MESSAGES_MENU_ITEM", "removeLabelFromMessages:", false);
    return menu;
}

// The new source is worked out for each keyword from its own old one, so a mixed selection is
// flipped token by token and not brought to one common state. Afterwards exactly the tokens acted
// on are selected, which may differ from the selection before the click.
void CVPreferencesController::setSourceOf(const Tokens& tokens, const std::function<int32_t(int32_t)>& newSource) {
    for (const auto& t : tokens)
        if (auto k = t->keyword()) k->setSource(newSource(k->source()));
    if (tokenAreaView) tokenAreaView->selectTokenButtons(tokens);
}

void CVPreferencesController::toggleGmailLabelStatus(const Tokens& tokens) {
    // The result is a single flag that replaces the whole source, so other bits such as the local
    // one are not carried over.
    setSourceOf(tokens, [](int32_t s) {
        return (s & kCVKeywordSourceGmailLabel) ? kCVKeywordSourcePreferred : kCVKeywordSourceGmailLabel;
    });
}

void CVPreferencesController::toggleMutedLabelStatus(const Tokens& tokens) {
    // Unmuting gives a Gmail label, not a preferred keyword. As with the label toggle, the whole
    // source is replaced.
    setSourceOf(tokens, [](int32_t s) {
        return (s & kCVKeywordSourceMuted) ? kCVKeywordSourceGmailLabel : kCVKeywordSourceMuted;
    });
}

void CVPreferencesController::removeLabelFromMessages(const Tokens& tokens) {
    // The service may be unset; then no message is touched, but the tokens are still selected. The
    // keywords themselves stay in the list, since only their titles are passed on.
    auto remove = CVPreferencesServicesSlot().get()->removeKeywordFromMessages;
    for (const auto& t : tokens)
        if (auto k = t->keyword(); k && remove) remove(k->title());
    if (tokenAreaView) tokenAreaView->selectTokenButtons(tokens);
}

// ---- Editing a keyword -------------------------------------------------------------------------------

void CVPreferencesController::performTokenButtonDoubleAction(CVTokenButton& token) { editKeywordToken(token); }

void CVPreferencesController::editKeywordToken(CVTokenButton& token) {
    auto keyword = token.keyword();
    if (!keyword) return;
    // The callback captures shared pointers to the pane, the keyword and the button, so all three
    // stay alive until the editor lets go of it.
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    auto button = std::static_pointer_cast<CVTokenButton>(token.shared_from_this());
    token.editWithDelegate(self, [self, keyword, button](int result, const CorvaneKeywordPtr& edited) {
        self->keywordEditorDidEnd(keyword, result, edited, button);
    });
}

std::optional<int> CVPreferencesController::keywordEditorShouldSaveKeyword(CVKeywordTokenEditingWindowController&,
                                                                           const CorvaneKeywordPtr& keyword) {
    return keywordEditorShouldSaveKeyword(keyword);
}

// Returns 1 when another keyword already has this title, ignoring case, and 0 otherwise, also when
// there is nothing to compare. The uuid test lets a keyword keep its own title: changing "work" to
// "Work" passes, unless a second keyword is called "WORK".
int CVPreferencesController::keywordEditorShouldSaveKeyword(const CorvaneKeywordPtr& edited) {
    if (!edited || !tokenAreaView) return 0;
    const std::string title = upper(edited->title());
    for (const auto& k : tokenAreaView->keywords())
        if (upper(k->title()) == title && k->uuid() != edited->uuid()) return 1;
    return 0;
}

// Result 1 takes over the edited title and source, 2 removes the keyword, and anything else,
// including 1 without an edited keyword, counts as cancelled and only clears the button's colour.
void CVPreferencesController::keywordEditorDidEnd(const CorvaneKeywordPtr& keyword, int result,
                                                  const CorvaneKeywordPtr& edited,
                                                  const std::shared_ptr<CVTokenButton>& button) {
    if (result == 1 && edited) {
        bool changed = false;
        // The edit arrives in a separate object, so the fields are compared and copied one by one
        // into the keyword the list holds. Only real differences set the flag that leads to a new
        // layout.
        if (edited->title() != keyword->title()) {
            keyword->setTitle(edited->title());
            changed = true;
        }
        if (edited->source() != keyword->source()) {
            keyword->setSource(edited->source());
            changed = true;
        }
        // An accepted edit marks the keyword as local even if nothing else differed. This comes
        // after the comparison, so the added bit doesn't count as a change.
        keyword->setSource(keyword->source() | kCVKeywordSourceLocal);
        if (changed && tokenAreaView)
            tokenAreaView->tileWithRefilter(true, true, true, [button] {
                // The colour is cleared by a one-shot timer 0.3 seconds after the tiling's
                // completion runs, not during the layout itself.
                ns::RunLoop::main().addTimer(0.3, false, [button] {
                    if (button) button->setTokenColor(std::nullopt);
                });
            });
    } else if (result == 2) {
        manager().removeKeywords({keyword});
    } else if (button) {
        button->setTokenColor(std::nullopt);
    }
}

// ---- Keyword list actions ----------------------------------------------------------------------------

CorvaneKeywordPtr CVPreferencesController::addKeyWord() {
    if (tokenAreaView) tokenAreaView->clearSelection();
    const std::string base = CVPluginLocalizedString("NEW_KEYWORD");
    std::set<std::string> titles;
    // Titles are checked against the manager's full list, not the area's, because the area may be
    // filtering some out.
    for (const auto& k : manager().keywords()) titles.insert(upper(k->title()));
    std::string title = base;
    // Tries the plain title first, then numbers from 1: if "Tag" were the base and "Tag" and "tag
    // 1" existed, the result would be "Tag 2".
    for (int counter = 1; titles.count(upper(title)); ++counter) title = base + " " + std::to_string(counter);
    auto keyword = CorvaneKeyword::make();
    keyword->setTitle(title);
    keyword->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
    // Rearranging is off only while the keyword is added, and must be switched on again before the
    // area is used further.
    if (tokenAreaView) tokenAreaView->setCanRearrange(false);
    manager().addPreferredKeywords({keyword});
    if (!tokenAreaView) return keyword;
    tokenAreaView->setCanRearrange(true);
    // The layout has to run now, because the search below needs the button that it makes for the
    // new keyword.
    tokenAreaView->forceTilingNow();
    std::shared_ptr<CVTokenButton> button;
    for (const auto& b : tokenAreaView->buttons())
        if (b->keyword() && b->keyword()->uuid() == keyword->uuid()) button = b;
    // If the area shows no button for it, the keyword stays in the list under its generated title
    // and no editor opens.
    if (!button) return keyword;
    tokenAreaView->selectTokenButtons({button});
    auto self = std::static_pointer_cast<CVPreferencesController>(shared_from_this());
    button->editWithDelegate(self, [self, keyword, button](int result, const CorvaneKeywordPtr& edited) {
        if (result == 1 || result == 2) {
            self->keywordEditorDidEnd(keyword, result, edited, button);
            return;
        }
        // Cancelled: the new keyword goes again.
        CorvaneKeywordList kept;
        // Matching is by uuid, so only the keyword added here is dropped, whatever its title has
        // become.
        for (const auto& k : manager().keywords())
            if (k->uuid() != keyword->uuid()) kept.push_back(k);
        manager().setKeywords(kept);
    });
    return keyword;
}

void CVPreferencesController::removeKeyword() {
    if (!tokenAreaView) return;
    // Works by position in the area, so the indexes are taken at the moment of the call.
    tokenAreaView->removeTokenButtonAtIndexes(tokenAreaView->indexesOfSelectedTokens(), true);
}

void CVPreferencesController::sortKeywords() {
    auto list = manager().keywords();
    // Sorts a copy of the list and hands it back whole. Being stable, the sort leaves titles that
    // differ only in case in their previous order.
    std::stable_sort(list.begin(), list.end(), [](const CorvaneKeywordPtr& a, const CorvaneKeywordPtr& b) {
        return ns::compareCaseInsensitive(a->title(), b->title()) < 0;
    });
    manager().setKeywords(list);
}

void CVPreferencesController::sortKeywordsByType() {
    auto list = manager().keywords();
    std::stable_sort(list.begin(), list.end(), [](const CorvaneKeywordPtr& a, const CorvaneKeywordPtr& b) {
        // The whole set of flags is compared as one unsigned number, so combinations form groups
        // of their own: sources 1, 3 and 2 come out as 1, 2, 3. Titles decide within a group.
        const auto sa = static_cast<uint32_t>(a->source()), sb = static_cast<uint32_t>(b->source());
        if (sa != sb) return sa < sb;
        return ns::compareCaseInsensitive(a->title(), b->title()) < 0;
    });
    manager().setKeywords(list);
}

bool CVPreferencesController::exportKeywordsToFile(const std::string& path, bool onlySelected) {
    CorvaneKeywordList list;
    // Exports what the area holds, not the manager's list. Without an area the list stays empty
    // and a file with an empty array is still written.
    if (tokenAreaView) list = onlySelected ? tokenAreaView->selectedKeywords() : tokenAreaView->keywords();
    ns::Array out;
    for (const auto& k : list) out.emplace_back(k->dictionaryRepresentation());
    return ns::writePropertyListFile(path, ns::Value(out));
}

// Returns false only when the file can't be read. A property list array is taken as exported
// keywords, and any other content as plain text. Imported keywords are then merged into the
// current list, or with replace take the place of everything but the labels.
bool CVPreferencesController::importKeywordsFromFile(const std::string& path, bool replace) {
    ns::ReadOptions options;
    options.maxBytes = ns::ReadLimit::kPropertyList;
    auto bytes = ns::readRegularFile(path, options);
    if (!bytes) {
        CVLogAlways("Could Not read file at %s", ("file://" + path).c_str());
        return false;
    }
    CorvaneKeywordList imported;
    auto plist = ns::propertyListFromData(std::string_view(*bytes));
    if (plist && plist->isArray()) {
        const ns::Array& array = plist->asArray();
        // The first entry decides for the whole array: unless it is a dictionary with a title,
        // nothing is imported and the text reading isn't tried either.
        if (!array.empty() && array.front().isDictionary() && !array.front()["title"].isNull())
            for (const auto& entry : array) {
                auto k = CorvaneKeyword::keywordWithDictionaryRepresentation(entry);
                if (!k) continue;
                // Whatever source the file gives is overwritten, so an exported label comes in as
                // a preferred local keyword.
                k->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
                imported.push_back(k);
            }
    } else {
        // One title a line; empty lines (a final newline among them) make no keyword.
        size_t start = 0;
        // Start may equal the size, where substr still gives an empty string. For "a\n" of two
        // bytes, start goes 0, 2, 3: one title, one empty line, then the end.
        while (start <= bytes->size()) {
            size_t end = bytes->find('\n', start);
            if (end == std::string::npos) end = bytes->size();
            std::string line = bytes->substr(start, end - start);
            // Files with CRLF line ends leave a carriage return that would otherwise become part
            // of the title.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) {
                auto k = CorvaneKeyword::make();
                k->setTitle(line);
                k->setSource(kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
                imported.push_back(k);
            }
            start = end + 1;
        }
    }
    // Comes before any change, so an import without keywords leaves the list as it was, even with
    // replace.
    if (imported.empty()) return true;
    std::set<std::string> importedTitles;
    for (const auto& k : imported) importedTitles.insert(upper(k->title()));
    CorvaneKeywordList next;
    std::set<std::string> present;
    for (const auto& k : manager().keywords()) {
        if (replace) {
            // With replace, only Gmail and muted labels survive from the old list; the other
            // keywords return only if the file names them.
            if (!(k->source() & (kCVKeywordSourceGmailLabel | kCVKeywordSourceMuted))) continue;
            const bool isImported = importedTitles.count(upper(k->title())) > 0;
            // A label named in the file is made visible as a plain Gmail label, and a shared one
            // loses its shared flag. These calls change the keyword objects at once, before the
            // new list is set.
            if ((k->source() & kCVKeywordSourceMuted) && isImported) k->setSource(kCVKeywordSourceGmailLabel);
            if ((k->source() & kCVKeywordSourceShared) && isImported)
                k->setSource(k->source() & ~kCVKeywordSourceShared);
        }
        next.push_back(k);
        present.insert(upper(k->title()));
    }
    // insert() reports whether the title was new, so the existing keyword wins over an imported
    // one, and repeats within the file collapse into the first. If the list has "WORK", neither
    // "Work" nor "work" is added.
    for (const auto& k : imported)
        if (present.insert(upper(k->title())).second) next.push_back(k);
    // The shared keywords and Finder tags come back through the list's own additions.
    manager().setKeywords(next);
    return true;
}

// Builds the list anew from the services' data and replaces the current one. Each service may be
// unset and then contributes nothing; with none set the result is an empty list.
void CVPreferencesController::collectKeywords() {
    auto services = CVPreferencesServicesSlot().get();
    std::set<std::string> labels;
    if (services->gmailAccountMailboxNames)
        for (const auto& n : services->gmailAccountMailboxNames()) labels.insert(upper(n));
    std::vector<std::string> titles;
    if (services->databaseKeywords) titles = services->databaseKeywords();
    if (services->databaseGmailLabels)
        for (const auto& l : services->databaseGmailLabels()) {
            labels.insert(upper(l));
            titles.push_back(l);
        }
    CorvaneKeywordList list;
    std::set<std::string> seen;
    for (const auto& t : titles) {
        if (!seen.insert(upper(t)).second) continue;
        const int32_t source = labels.count(upper(t)) ? (kCVKeywordSourceGmailLabel | kCVKeywordSourceLocal)
                                                      : (kCVKeywordSourcePreferred | kCVKeywordSourceLocal);
        list.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(
            ns::Value(ns::Dictionary{{"title", ns::Value(t)}, {"source", ns::Value(static_cast<int64_t>(source))}})));
    }
    std::stable_sort(list.begin(), list.end(), [](const CorvaneKeywordPtr& a, const CorvaneKeywordPtr& b) {
        return ns::compareCaseInsensitive(a->title(), b->title()) < 0;
    });
    if (tokenAreaView) tokenAreaView->setCanRearrange(false);
    manager().setKeywords(list);
    if (tokenAreaView) tokenAreaView->setCanRearrange(true);
}

void CVPreferencesController::findMessagesWithKeyword() {
    if (!tokenAreaView) return;
    auto selected = tokenAreaView->selectedKeywords();
    // A search takes one title, so it needs exactly one selected keyword, and one whose title
    // isn't empty.
    if (selected.size() != 1 || selected.front()->title().empty()) return;
    if (auto search = CVPreferencesServicesSlot().get()->searchForKeyword) search(selected.front()->title());
}

// Swaps one flag for the other and keeps the rest, unlike the menu's toggle: a source of label
// plus local becomes muted plus local. It covers the manager's whole list, including keywords the
// area doesn't show.
void CVPreferencesController::muteAllGmailLabels() {
    for (const auto& k : manager().keywords())
        if (k->source() & kCVKeywordSourceGmailLabel)
            k->setSource((k->source() & ~kCVKeywordSourceGmailLabel) | kCVKeywordSourceMuted);
    if (tokenAreaView) tokenAreaView->tileWithRefilter(false, false, true);
}

// Takes in every muted keyword, also those muted one at a time from the token menu.
void CVPreferencesController::unmuteAllGmailLabels() {
    for (const auto& k : manager().keywords())
        if (k->source() & kCVKeywordSourceMuted)
            k->setSource((k->source() & ~kCVKeywordSourceMuted) | kCVKeywordSourceGmailLabel);
    if (tokenAreaView) tokenAreaView->tileWithRefilter(false, false, true);
}

void CVPreferencesController::showMutedKeywordsSwitch(bool on) {
    if (!tokenAreaView) return;
    // Cleared before the filter changes, so that no token stays selected while hidden.
    tokenAreaView->clearSelection();
    setDisplayFilterBit(kCVKeywordSourceMuted, on, true);
}

void CVPreferencesController::fetchSharedKeywords() { CVSharedKeywords::fetchSharedKeywords(); }

void CVPreferencesController::clearRecentKeywords() {
    manager().clearRecentKeywords();
    // The pane keeps its own copy of this value, so it is emptied along with the manager's list to
    // keep the two in step.
    values_["recentKeywords"] = ns::Value(ns::Array{});
}
