#pragma once
// A plug-in's judge of the leaves of its own kinds in a criterion a script hands in (a rule, a
// smart mailbox, a search): scriptedCriterionError (MFMessageCriterion.h) asks it after its own
// checks, which also refuse a leaf of the host's kinds without the expression it compares (a
// header's text, a flag's name). The judge answers why the leaf's expression could never select as
// meant, naming what it takes, or nullopt. One at a time; an empty judge removes it.
#include <functional>
#include <optional>
#include <string>

#include "platform/mail/MFMessageCriterion.h"

namespace mail {

using CriterionJudge = std::function<std::optional<std::string>(const CriterionRef& leaf)>;
void setPluginCriterionJudge(CriterionJudge judge);

}  // namespace mail
