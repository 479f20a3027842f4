#pragma once
// The search field's suggestions, as a person types into the viewer's toolbar field:
//   suggest "<typed>"          the genius's suggestions for the text, in order: title, name,
//                              category, query text, whether it is the typed text itself (raw),
//                              and the menu line of a raw one; "menu": per category the lines the
//                              menu shows, in order; the field's tokens' scopes count
//                              (a search holds one project token at most). The plug-in's lists
//                              are filled from the tag database first, as when a search begins.
//   search tokens <JSON list>  the criterion the field makes of the tokens chosen, and the
//                              messages it finds. Each entry names one token:
//                              {"keyword"|"project"|"notes": "<name shown>"} a listed value,
//                              with "typed": true the typed-text token; {"subject"|"from"|"body":
//                              "<text>"} the host's own. A token not offered is an error.
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addSuggestCommands(CommandRegistry& commands);

}  // namespace mailhost
