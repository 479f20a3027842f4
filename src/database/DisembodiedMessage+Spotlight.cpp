// Metadata attributes of a message file, written for the rebuild tool.
#include "src/database/DisembodiedMessage.h"

void DisembodiedMessage::updateSpotlightWithTagData(const ns::Dictionary&) const {}
