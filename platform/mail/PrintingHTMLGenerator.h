#pragma once
// The object that builds the HTML the host prints for a message ("PrintingHTMLGenerator", 10.9 on).
//   conversationMember → ObjectRef      the ConversationMember it prints; the member answers
//                                       originalMessage → MessageRef
//   headerTableHTML → std::string       the rows of the header table (From, Subject, Date, To; the
//                                       texts HTML-escaped), reached by selector so a plug-in's
//                                       replacement adds its own rows
// printPageHTML() is the whole page: the header table as headerTableHTML answers, then the body
// as plain text.
#include <memory>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class PrintingHTMLGenerator : public objc::Object {
public:
    static objc::Class cls();
    // A generator for the message (wrapped in a conversation member, as the host prints it).
    static std::shared_ptr<PrintingHTMLGenerator> make(const MessageRef& message);
    explicit PrintingHTMLGenerator(objc::Class cls) : Object(cls) {}

    std::string headerTableHTML() { return objc::send<std::string>(this, "headerTableHTML"); }
    std::string printPageHTML();

    std::shared_ptr<objc::Object> member;
};

// Text as HTML character data and attribute values (&, <, >, " and ' as entities).
std::string escapedHTML(const std::string& text);

void registerPrintingClasses();

}  // namespace mail
