#include "platform/appkit/TextAttachment.h"
