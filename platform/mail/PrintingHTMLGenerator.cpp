#include "platform/mail/PrintingHTMLGenerator.h"

#include "platform/mail/Conversation.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/foundation/MarkupEscape.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

MessageRef printedMessage(PrintingHTMLGenerator* generator) {
    if (!generator->member) return nullptr;
    return objc::send<MessageRef>(generator->member, "originalMessage");
}

std::string row(const std::string& label, const std::string& value) {
    return "<tr><td class=\"label\">" + escapedHTML(label) + ":</td><td class=\"content\">" + escapedHTML(value) +
           "</td></tr>";
}

// The header fields as the message's file holds them; a message without a file shows its subject.
std::string hostHeaderRows(const MessageRef& message) {
    if (!message) return "";
    std::string headerData;
    objc::send<std::string>(MFLibrary::cls(), "bodyDataForMessage:andHeaderDataIfReadilyAvailable:", message,
                            &headerData);
    if (headerData.empty()) return row("Subject", message->subject());
    auto headers = MCMessageHeaders::withHeaderData(headerData);
    std::string rows;
    for (const char* key : {"From", "Subject", "Date", "To"}) {
        const std::string value = headers->firstHeaderForKey(key);
        if (!value.empty()) rows += row(key, value);
    }
    return rows;
}

std::string bodyText(const MessageRef& message) {
    if (!message) return "";
    std::string headerData;
    return objc::send<std::string>(MFLibrary::cls(), "bodyDataForMessage:andHeaderDataIfReadilyAvailable:", message,
                                   &headerData);
}

}  // namespace

std::string escapedHTML(const std::string& text) { return ns::escapeMarkup(text, ns::MarkupQuotes::DoubleAndSingle); }

objc::Class PrintingHTMLGenerator::cls() {
    static objc::Class cls = [] {
        // The member's message as the print road asks for it.
        objc::addMethod(ConversationMember::cls(), "originalMessage", [](ConversationMember* self) -> MessageRef {
            return objc::send<MessageRef>(self, "_preferredOriginalMessage");
        });
        return objc::ClassBuilder("PrintingHTMLGenerator", "NSObject")
            .instancesAre<PrintingHTMLGenerator>()
            .method("conversationMember", [](PrintingHTMLGenerator* self) { return self->member; })
            .method("headerTableHTML", [](PrintingHTMLGenerator* self) { return hostHeaderRows(printedMessage(self)); })
            .registerClass();
    }();
    return cls;
}

std::shared_ptr<PrintingHTMLGenerator> PrintingHTMLGenerator::make(const MessageRef& message) {
    auto generator = objc::createInstance<PrintingHTMLGenerator>(cls());
    generator->member = ConversationMember::make({message}, {message}, nullptr);
    return generator;
}

std::string PrintingHTMLGenerator::printPageHTML() {
    std::string page =
        "<html><head><style>body{font-family:sans-serif;font-size:12px;margin:16px;background-color:#fff;}"
        "td.label{color:#777;text-align:right;vertical-align:top;padding-right:6px;white-space:nowrap;}"
        "#horizontalLine{border-top:1px solid #ccc;height:0px;}"
        "pre{font-family:sans-serif;white-space:pre-wrap;}</style></head><body>"
        "<table class=\"header\" width=\"100%\">";
    page += headerTableHTML();
    page += "</table><hr><pre>" + escapedHTML(bodyText(printedMessage(this))) + "</pre></body></html>";
    return page;
}

void registerPrintingClasses() {
    MFLibraryLookups::registerClassMethods();
    PrintingHTMLGenerator::cls();
}

}  // namespace mail
