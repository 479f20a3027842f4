#include "platform/foundation/Task.h"
