#pragma once
#include "platform/foundation/Color.h"
