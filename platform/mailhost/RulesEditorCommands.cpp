#include "platform/mailhost/RulesEditorCommands.h"

#include <regex>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/ui/CriterionView.h"
#include "platform/mail/ui/RulesPreferences.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "platform/mailhost/CriterionCommands.h"
#include "platform/mailhost/NearNames.h"

namespace mailhost {

namespace {

constexpr const char* kSheetTitle = "Edit Rule";
constexpr const char* kSmartEditorTitle = "Edit Smart Mailbox";

// The host's smart-mailbox editor: a name, whether a message must match any or all of the
// criteria (pop-up "matchPopUp": "any" tag 0, "all" tag 1), the criterion rows, each with its
// remove (4000) and add (5000) buttons after its own views, and OK / Cancel. An add puts a new row
// after the button's row, a remove takes the button's row away (one row always stays); either lays
// the rows out again and reconnects the key-view chain. A row taken away is let go of (dealloc).
// Opened on a smart mailbox's name it shows that mailbox's criteria (a compound's members one row
// each, its any/all in the pop-up), and OK gives the mailbox what the rows now say (changing its
// name when the field does); opened on a new name, OK adds the smart mailbox as "smart mailbox add"
// does. Either way one row's criterion stands alone and several rows become one compound criterion
// that needs all or any of them; a refusal stays in the editor as its error, which the click on OK
// answers.
class SmartMailboxEditor : public objc::Object {
public:
    static objc::Class cls() {
        using E = SmartMailboxEditor;
        static objc::Class c =
            objc::ClassBuilder("SmartMailboxEditor", "NSObject")
                .instancesAre<E>()
                .method("okClicked:", [](E* self, objc::Object*) { self->ok(); })
                .method("cancelClicked:", [](E* self, objc::Object*) { self->close(); })
                .method("addCriterion:", [](E* self, objc::Object* sender) { self->addRow(sender); })
                .method("removeCriterion:", [](E* self, objc::Object* sender) { self->removeRow(sender); })
                .method("connectNextKeyViewChain", [](E* self) { ++self->keyViewChains; })
                .registerClass();
        return c;
    }
    explicit SmartMailboxEditor(objc::Class c) : Object(c) {}

    static std::shared_ptr<SmartMailboxEditor>& current() {
        // Kept for the process: a row freed at its end would reach a plug-in already gone.
        static auto* editor = new std::shared_ptr<SmartMailboxEditor>();
        return *editor;
    }
    void open(const std::string& name, const mail::MailboxRef& existing) {
        editedID = existing ? existing->uuid() : "";
        window = appkit::Window::make(appkit::makeRect(0, 0, kWidth, 200), kSmartEditorTitle);
        content = appkit::View::make(appkit::makeRect(0, 0, kWidth, 200));
        nameField = appkit::TextField::make(name, true, 0);
        nameField->setFrame(appkit::makeRect(12, 164, 300, 22));
        content->addSubview(nameField);
        // The pop-up reads as part of its sentence: "Contains messages that match [any] of the
        // following conditions:".
        matchBefore = appkit::TextField::labelWithString("Contains messages that match");
        matchBefore->setFrame(appkit::makeRect(12, 134, 190, 17));
        content->addSubview(matchBefore);
        match = appkit::PopUpButton::make(appkit::makeRect(204, 130, 64, 26));
        match->setIdentifier("matchPopUp");
        match->addItem("any", 0);
        match->addItem("all", 1);
        match->selectItemWithTag(0);
        content->addSubview(match);
        matchAfter = appkit::TextField::labelWithString("of the following conditions:");
        matchAfter->setFrame(appkit::makeRect(272, 134, 200, 17));
        content->addSubview(matchAfter);
        for (const char* title : {"OK", "Cancel"}) {
            auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title);
            button->setFrame(appkit::makeRect(title[0] == 'O' ? kWidth - 100 : kWidth - 196, 12, 88, 28));
            button->setTarget(this);
            button->setAction(title[0] == 'O' ? "okClicked:" : "cancelClicked:");
            content->addSubview(button);
        }
        rows.clear();
        openedCompound = nullptr;
        if (auto user = existing ? mail::SmartMailboxes::userCriterion(existing) : nullptr) {
            const bool compound = user->criterionType() == mail::kCriterionTypeCompound && !user->criteria().empty();
            for (const auto& c : compound ? user->criteria() : mail::CriterionList{user}) {
                rows.push_back(makeRow());
                rows.back()->configureForCriterion(c);
            }
            if (compound) {
                match->selectItemWithTag(user->allCriteriaMustBeSatisfied() ? 1 : 0);
                openedCompound = mail::MFCriterion::copyOf(user);
            }
        }
        if (rows.empty()) rows = {makeRow()};
        window->setContentView(content);
        tile();
        window->makeKeyAndOrderFront();
    }
    void addRow(objc::Object* sender) {
        const size_t at = rowOf(sender);
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at == rows.size() ? at : at + 1), makeRow());
        tile();
    }
    void removeRow(objc::Object* sender) {
        const size_t at = rowOf(sender);
        if (rows.size() < 2 || at == rows.size()) return;
        rows[at]->removeFromSuperview();
        // Let go of once the click that removed it is over (its button is still at work).
        ns::RunLoop::main().performOnNextTurn([row = rows[at]] { (void)row; });
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
        tile();
    }
    // The criterion OK stores: null while a row has none.
    mail::CriterionRef criterion() {
        mail::CriterionList members;
        for (const auto& row : rows) {
            auto c = row->criterion();
            if (!c) return nullptr;
            members.push_back(c);
        }
        if (members.size() == 1 && !openedCompound) return members.front();
        // A compound opened stays one, with what the rows do not show (its qualifier) as it was.
        auto compound = openedCompound ? mail::MFCriterion::copyOf(openedCompound) : mail::MFMessageCriterion::make();
        compound->setCriterionType(mail::kCriterionTypeCompound);
        compound->setAllCriteriaMustBeSatisfied(match->selectedTag() == 1);
        compound->setCriteria(members);
        return compound;
    }
    void ok() {
        auto made = criterion();
        if (!made) {
            errorText = "a row has no criterion";
            return;
        }
        if (!editedID.empty()) {
            errorText = changeSmartMailbox(editedID, nameField->stringValue(), made).value_or("");
        } else {
            const std::string json = ns::toJSON(ns::Value(mail::MFCriterion::dictionaryRepresentation(made)));
            std::string quoted = ns::toJSON(ns::Value(nameField->stringValue()));
            CommandResult added = CommandRegistry::shared().run("smart mailbox add " + quoted + " " + json);
            errorText = added.ok ? "" : added.error;
        }
        if (errorText.empty()) close();
    }
    void close() {
        if (window) window->orderOut();
        window = nullptr;
        content = nullptr;
        rows.clear();
    }

    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::View> content;
    std::shared_ptr<appkit::TextField> nameField;
    std::shared_ptr<appkit::PopUpButton> match;
    std::shared_ptr<appkit::TextField> matchBefore, matchAfter;  // the words around the pop-up
    std::vector<std::shared_ptr<mail::CriterionView>> rows;
    std::string errorText;
    std::string editedID;               // the uuid of the smart mailbox being edited; "" for a new one
    mail::CriterionRef openedCompound;  // the compound criterion it was opened on, if any
    int keyViewChains = 0;

private:
    static constexpr double kWidth = 620, kRowHeight = 30;

    std::shared_ptr<mail::CriterionView> makeRow() {
        auto row = mail::CriterionView::make(this, true);
        row->setFrameSize({kWidth, kRowHeight});
        for (const long tag : {4000L, 5000L}) {
            auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, tag == 4000 ? "-" : "+", tag, this,
                                               tag == 4000 ? "removeCriterion:" : "addCriterion:");
            button->setFrame(appkit::makeRect(tag == 4000 ? kWidth - 54 : kWidth - 28, 4, 22, 22));
            row->addSubview(button);
        }
        return row;
    }
    // The row holding the sender (rows.size() when none does).
    size_t rowOf(objc::Object* sender) const {
        auto* view = dynamic_cast<appkit::View*>(sender);
        for (size_t i = 0; i < rows.size(); ++i)
            for (auto* v = view; v; v = v->superview().get())
                if (v == rows[i].get()) return i;
        return rows.size();
    }
    // Rows top down under the match pop-up; the window grows with them.
    void tile() {
        const double height = 200 + kRowHeight * static_cast<double>(rows.size() - 1);
        content->setFrameSize({kWidth, height});
        window->setContentSize({kWidth, height});
        nameField->setFrameOrigin({12, height - 36});
        matchBefore->setFrameOrigin({12, height - 66});
        match->setFrameOrigin({204, height - 70});
        matchAfter->setFrameOrigin({272, height - 66});
        for (size_t i = 0; i < rows.size(); ++i) {
            rows[i]->setFrameOrigin({0, height - 104 - kRowHeight * static_cast<double>(i)});
            if (rows[i]->superview() != content) content->addSubview(rows[i]);
        }
        objc::send(this, "connectNextKeyViewChain");
    }
};

std::shared_ptr<SmartMailboxEditor> openSmartEditor() {
    auto& editor = SmartMailboxEditor::current();
    return editor && editor->window ? editor : nullptr;
}

std::shared_ptr<mail::RulesPreferences> openEditor() {
    auto editor = mail::RulesPreferences::shared();
    return editor && editor->ruleSheet() ? editor : nullptr;
}

std::shared_ptr<appkit::View> visibleViewWithTag(const std::shared_ptr<appkit::View>& view, long tag) {
    for (const auto& sub : view->subviews()) {
        if (sub->isHidden()) continue;
        if (sub->tag() == tag) return sub;
        if (auto found = visibleViewWithTag(sub, tag)) return found;
    }
    return nullptr;
}

// "row <n> tag <t>" or "criterion <n> tag <t>": the control, or why there is none.
std::shared_ptr<appkit::View> rowControl(const std::string& name, std::string* error) {
    static const std::regex form(R"(^(row|criterion) (\d{1,6}) tag (-?\d{1,9})$)");
    std::smatch m;
    if (!std::regex_match(name, m, form)) return nullptr;
    auto editor = openEditor();
    auto smart = openSmartEditor();
    if (!editor && !(smart && m[1] == "criterion")) {
        *error = "no rule is being edited";
        return nullptr;
    }
    const size_t index = std::stoul(m[2]);
    const long tag = std::stol(m[3]);
    std::shared_ptr<appkit::View> row;
    if (m[1] == "row") {
        const auto& rows = editor->actionViews();
        if (index < rows.size()) row = rows[index];
    } else {
        const auto& rows = smart ? smart->rows : editor->criterionViews();
        if (index < rows.size()) row = rows[index];
    }
    if (!row) {
        *error = "no " + std::string(m[1]) + " " + std::string(m[2]) + " in \"" +
                 (smart && m[1] == "criterion" ? kSmartEditorTitle : kSheetTitle) + "\"";
        return nullptr;
    }
    auto control = visibleViewWithTag(row, tag);
    if (!control) {
        *error = "no control tagged " + std::string(m[3]) + " in " + std::string(m[1]) + " " + std::string(m[2]);
        return nullptr;
    }
    return control;
}

bool namesRowControl(const std::string& name) { return name.starts_with("row ") || name.starts_with("criterion "); }

ns::Value shownValue(const appkit::View& view) {
    if (auto* popUp = dynamic_cast<const appkit::PopUpButton*>(&view)) return popUp->titleOfSelectedItem();
    if (auto* field = dynamic_cast<const appkit::TextField*>(&view)) return field->stringValue();
    if (auto* picker = dynamic_cast<const appkit::DatePicker*>(&view)) return picker->dateValue();
    return {};
}

void collectValues(const appkit::View& view, ns::Dictionary& into) {
    for (const auto& sub : view.subviews()) {
        if (sub->isHidden()) continue;
        ns::Value value = shownValue(*sub);
        if (!value.isNull() && sub->tag() != 0) into[std::to_string(sub->tag())] = value;
        collectValues(*sub, into);
    }
}

CommandResult editorRows(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("usage: editor rows");
    if (auto smart = openSmartEditor()) {
        ns::Array criteria;
        for (size_t i = 0; i < smart->rows.size(); ++i) {
            auto c = smart->rows[i]->criterion();
            // The entry the row's type pop-up shows (the host's, or the one a plug-in's view brings).
            auto typePopUp = std::dynamic_pointer_cast<appkit::PopUpButton>(visibleViewWithTag(smart->rows[i], 100));
            // What its shown controls hold, by tag (a kept criterion's comparison under 103).
            ns::Dictionary shown;
            collectValues(*smart->rows[i], shown);
            shown.erase("100");
            criteria.emplace_back(ns::Dictionary{{"row", static_cast<int64_t>(i)},
                                                 {"entry", typePopUp ? typePopUp->titleOfSelectedItem() : ""},
                                                 {"shown", shown},
                                                 {"type", c ? c->criterionType() : -1},
                                                 {"qualifier", c ? c->qualifier() : 0},
                                                 {"expression", c ? c->expression() : std::string()}});
        }
        return CommandResult::success(ns::Dictionary{
            {"name", smart->nameField->stringValue()},
            {"match", smart->match->titleOfSelectedItem()},
            // The pop-up as it reads, with the words around it.
            {"matchSentence", smart->matchBefore->stringValue() + " " + smart->match->titleOfSelectedItem() + " " +
                                  smart->matchAfter->stringValue()},
            {"criteria", criteria},
            {"error", smart->errorText}});
    }
    auto editor = openEditor();
    if (!editor) return CommandResult::failure("no rule is being edited");
    ns::Array criteria, actions;
    for (size_t i = 0; i < editor->criterionViews().size(); ++i) {
        auto c = editor->criterionViews()[i]->criterion();
        criteria.emplace_back(ns::Dictionary{{"row", static_cast<int64_t>(i)},
                                             {"type", c ? c->criterionType() : -1},
                                             {"qualifier", c ? c->qualifier() : 0},
                                             {"expression", c ? c->expression() : std::string()}});
    }
    for (size_t i = 0; i < editor->actionViews().size(); ++i) {
        const auto& row = editor->actionViews()[i];
        ns::Dictionary values;
        collectValues(*row, values);
        actions.emplace_back(ns::Dictionary{
            {"row", static_cast<int64_t>(i)}, {"tag", static_cast<int64_t>(row->tag())}, {"values", values}});
    }
    return CommandResult::success(ns::Dictionary{{"rule", objc::send<std::string>(editor->editedRule(), "uniqueId")},
                                                 {"criteria", criteria},
                                                 {"actions", actions},
                                                 {"error", editor->errorText()}});
}

CommandResult rulesEditorOpen(const CommandLine& command) {
    std::string error;
    // Both forms in full: "open" belongs to each, so no one reads "rules editor new" out of it.
    const std::string forms = "rules editor open new (a new rule) or rules editor open \"<RuleId>\"";
    if (command.size() != 4 || !command.keyword(1, "editor", &error) || !command.keyword(2, "open", &error))
        return CommandResult::failure("\"" + command.line() + "\" is no form of the rules editor; it takes " + forms);
    const bool isNew = command[3].kind == CommandToken::Kind::Word && command[3].text == "new";
    if (!isNew && command[3].kind != CommandToken::Kind::String)
        return CommandResult::failure("expected new or a quoted rule id after \"open\", not \"" + command[3].text +
                                      "\"; it takes " + forms);
    // The editor takes "" for a new rule: an empty id is no rule's, and "new" says that one.
    if (!isNew && command[3].text.empty())
        return CommandResult::failure("expected a rule id after \"open\", not \"\"; it takes " + forms);
    auto editor = mail::RulesPreferences::shared();
    if (!editor->editRuleWithId(isNew ? "" : command[3].text))
        return CommandResult::failure("no rule \"" + command[3].text + "\"");
    editor->ruleSheet()->makeKeyAndOrderFront();
    return CommandResult::success(
        ns::Dictionary{{"rule", objc::send<std::string>(editor->editedRule(), "uniqueId")}, {"window", kSheetTitle}});
}

// The names of the smart mailboxes, those in folders too, in sidebar order.
void addSmartMailboxNames(const mail::MailboxList& list, std::vector<std::string>& names) {
    for (const auto& box : list) {
        if (!box) continue;
        if (objc::send<bool>(box, "isSmartMailboxFolder"))
            addSmartMailboxNames(objc::send<mail::MailboxList>(box, "children"), names);
        else
            names.push_back(box->mailboxName());
    }
}

// "smart mailbox editor open "<name>"" edits that smart mailbox; "… open new "<name>"" makes one.
CommandResult smartEditorOpen(const CommandLine& command) {
    std::string error;
    const char* usage =
        "usage: smart mailbox editor open \"<name>\" (a smart mailbox) or smart mailbox editor open new "
        "\"<name>\" (a new one)";
    const bool isNew = command.size() == 6 && command[4].kind == CommandToken::Kind::Word && command[4].text == "new";
    auto name = command.string(isNew ? 5 : 4, &error);
    if (command.size() != (isNew ? 6u : 5u) || !command.keyword(2, "editor", &error) ||
        !command.keyword(3, "open", &error) || !name)
        return CommandResult::failure(usage);
    if (name->empty()) return CommandResult::failure("the name is empty");
    auto existing = smartMailboxNamed(*name);
    if (isNew && existing)
        return CommandResult::failure("a smart mailbox \"" + *name + "\" exists; smart mailbox editor open \"" + *name +
                                      "\" edits it");
    if (!isNew && !existing) {
        std::vector<std::string> names;
        addSmartMailboxNames(mail::MailboxesController::shared()->smartMailboxes(), names);
        return CommandResult::failure("no smart mailbox \"" + *name + "\"" +
                                      (names.empty() ? std::string("; there is none yet")
                                                     : "; the smart mailboxes are " + quotedChoice(names, "and")) +
                                      ". A new one is made with smart mailbox editor open new \"" + *name + "\"");
    }
    auto& editor = SmartMailboxEditor::current();
    if (editor) editor->close();
    editor = objc::createInstance<SmartMailboxEditor>(SmartMailboxEditor::cls());
    editor->open(*name, existing);
    return CommandResult::success(ns::Dictionary{{"window", kSmartEditorTitle},
                                                 {"mailbox", existing ? ns::Value(existing->uuid()) : ns::Value()}});
}

}  // namespace

void addRulesEditorCommands(CommandRegistry& commands) {
    CommandHandler plainSmart = commands.handler("smart");
    commands.add("smart", commands.usage("smart") + " | smart mailbox editor open [new] \"<name>\"",
                 [plainSmart](const CommandLine& command) {
                     if (command.size() > 2 && command[2].text == "editor") return smartEditorOpen(command);
                     return plainSmart ? plainSmart(command) : CommandResult::failure("no smart mailboxes");
                 });
    commands.addForm("rules", "editor", "rules editor open new | rules editor open \"<RuleId>\"", rulesEditorOpen);
    commands.addForm("editor", "rows", "editor rows", editorRows);

    CommandHandler plainChoose = commands.handler("choose");
    commands.add("choose", commands.usage("choose") + " | choose \"Edit Rule\" \"row <n> tag <t>\" \"<entry>\"",
                 [plainChoose](const CommandLine& command) {
                     if (command.size() != 4 || !namesRowControl(command[2].text))
                         return plainChoose ? plainChoose(command) : CommandResult::failure("no choose");
                     std::string error;
                     auto popUp = std::dynamic_pointer_cast<appkit::PopUpButton>(rowControl(command[2].text, &error));
                     if (!popUp)
                         return CommandResult::failure(error.empty() ? "no pop-up \"" + command[2].text + "\"" : error);
                     // As a person: the pop-up opens (its will-pop-up notices go out), then the entry is taken.
                     appkit::PopUpButton::setPendingChoice(command[3].text);
                     const auto before = popUp->selectedItem();
                     popUp->mouseDown(*appkit::Event::mouseEvent(appkit::EventType::LeftMouseDown, {}));
                     appkit::PopUpButton::setPendingChoice(std::nullopt);
                     if (popUp->titleOfSelectedItem() != command[3].text && popUp->selectedItem() == before)
                         return CommandResult::failure("no entry \"" + command[3].text + "\" to choose in \"" +
                                                       command[2].text + "\"");
                     return CommandResult::success();
                 });
    CommandHandler plainClick = commands.handler("click");
    commands.add(
        "click", commands.usage("click") + " | click \"Edit Rule\" \"row <n> tag <t>\"",
        [plainClick](const CommandLine& command) {
            if (command.size() == 3 && namesRowControl(command[2].text)) {
                std::string error;
                auto button = std::dynamic_pointer_cast<appkit::Button>(rowControl(command[2].text, &error));
                if (!button || dynamic_cast<appkit::PopUpButton*>(button.get()))
                    return CommandResult::failure(error.empty() ? "no button \"" + command[2].text + "\"" : error);
                button->performClick();
                return CommandResult::success();
            }
            auto editor = command.size() == 3 && command[1].text == kSheetTitle ? openEditor() : nullptr;
            auto smart = command.size() == 3 && command[1].text == kSmartEditorTitle ? openSmartEditor() : nullptr;
            if (smart) smart->errorText.clear();
            CommandResult result = plainClick ? plainClick(command) : CommandResult::failure("no click");
            if (result.ok && editor && editor->ruleSheet() && !editor->errorText().empty())
                return CommandResult::failure(editor->errorText());
            // OK that could not save answers why; the editor stays open with its rows.
            if (result.ok && smart && !smart->errorText.empty()) return CommandResult::failure(smart->errorText);
            return result;
        });
    CommandHandler plainType = commands.handler("type");
    commands.add(
        "type", commands.usage("type") + " | type \"<text>\" \"row <n> tag <t>\"",
        [plainType](const CommandLine& command) {
            if (command.size() != 3 || !namesRowControl(command[2].text))
                return plainType ? plainType(command) : CommandResult::failure("no type");
            std::string error;
            auto field = std::dynamic_pointer_cast<appkit::TextField>(rowControl(command[2].text, &error));
            if (!field)
                return CommandResult::failure(error.empty() ? "no text field \"" + command[2].text + "\"" : error);
            field->setStringValue(command[1].text);
            return CommandResult::success();
        });
}

}  // namespace mailhost
