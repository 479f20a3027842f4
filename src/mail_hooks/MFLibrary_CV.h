#pragma once
// MFLibrary_CV — the plug-in's class-side extension of the host's library class "MFLibrary": the
// provider class (superclass CVSwizzle) whose class methods are added to, or exchanged with, the
// host's. Its parts live in the files beside this one (MFLibrary_CV+*.cpp).
#include "platform/runtime/Runtime.h"

// The provider class, registered on first use.
objc::Class MFLibrary_CVClass();
