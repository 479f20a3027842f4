#include "platform/foundation/OperationQueue.h"
