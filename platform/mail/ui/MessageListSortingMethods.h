#pragma once
// The sorting methods of the host's list classes, added to their class builders (see
// MailTableView.h for the selectors).
#include "platform/runtime/ClassBuilder.h"

namespace mail {

objc::ClassBuilder& addContentControllerSortMethods(objc::ClassBuilder& builder);
objc::ClassBuilder addTableViewManagerSortMethods(objc::ClassBuilder builder);
// valueForKey: / setValue:forKey: (std::any) of the mall's search caches.
objc::ClassBuilder& addMallSearchCacheMethods(objc::ClassBuilder& builder);
// The header menu and column switch (MessageListHeader.cpp).
objc::ClassBuilder& addTableViewManagerHeaderMethods(objc::ClassBuilder& builder);
// The row methods (MessageListRows.cpp).
objc::ClassBuilder& addManagerRowMethods(objc::ClassBuilder& builder);
objc::ClassBuilder& addTableRowMethods(objc::ClassBuilder& builder);
objc::ClassBuilder& addContentControllerRowMethods(objc::ClassBuilder& builder);

}  // namespace mail
