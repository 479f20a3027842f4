#pragma once
// Registers the tagging window's runtime classes and interface files, so that identifiers find
// their item classes by name. Idempotent.
void CVRegisterTaggingWindowClasses();
