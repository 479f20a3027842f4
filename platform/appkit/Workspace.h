#pragma once
#include "platform/application/Workspace.h"
