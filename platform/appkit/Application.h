#pragma once
#include "platform/application/Application.h"
