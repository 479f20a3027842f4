#pragma once
// The rules editor over the control channel:
//   rules editor open "<RuleId>"|new   the rules pane's edit sheet ("Edit Rule") on a rule in use, or
//                                      on a new rule; an unknown rule is an error
//   smart mailbox editor open "<name>" the smart-mailbox editor ("Edit Smart Mailbox"): the name,
//                                      "matchPopUp" (any or all of the criteria) and the criterion
//                                      rows of a smart mailbox, one to start with; each row's
//                                      buttons 4000 (remove; one row stays) and 5000 (add a row
//                                      after it); its OK adds the smart mailbox as "smart mailbox
//                                      add" does (several rows as one compound criterion); opened
//                                      on a smart mailbox, each row shows its criterion as it is
//                                      and OK without a change stores it unchanged
//   editor rows                        the sheet's rows: {"criteria": [{"row", "type", "qualifier",
//                                      "expression"}], "actions": [{"row", "tag", "values"}],
//                                      "error"}; "values" maps each control's tag to what it shows;
//                                      in the smart-mailbox editor {"name", "match", "criteria",
//                                      "error"}, each criterion row with the "entry" its type pop-up
//                                      shows
//   choose "Edit Rule" "row <n> tag <t>" "<entry>"   the entry of that pop-up of action row n
//   click "Edit Rule" "row <n> tag <t>"              the button of action row n
//   type "<text>" "row <n> tag <t>"                  the text of that field of action row n
// "criterion <n> tag <t>" names a control of criterion row n the same way (rows count from 0), in
// the smart-mailbox editor while it is open, else in the rule's sheet.
// A row or tag that does not exist is an error and nothing changes; the other forms of choose,
// click and type go on as before. Clicking the sheet's OK answers the editor's refusal as an error.
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addRulesEditorCommands(CommandRegistry& commands);

}  // namespace mailhost
