// The tag header family on every host message: the writer of a message's whole header block
// (headerDataIncludingCorvane) and the reader (dictionaryForCorvaneXHeaders:), and the header-block
// writer shared with MCMessageHeaders_CV.
#include <sstream>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFMessageStore.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mail_hooks/CVTagHeaders.h"
#include "src/mail_hooks/MCMessageHeaders_CV.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MCMessage;
using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;

// Works only on a message that a shared_ptr already owns, since shared_from_this has no owner to
// share otherwise.
mail::MessageRef selfRef(MCMessage* self) { return std::static_pointer_cast<MCMessage>(self->shared_from_this()); }

// Used for log text only. The plain subject stands in for message classes that lack the detailed
// description.
std::string describe(MCMessage* message) {
    if (objc::respondsToSelector(message, "descriptionWithDetails:"))
        return objc::send<std::string>(message, "descriptionWithDetails:", int64_t{0});
    return message->subject();
}

// The guard flag is cleared on every way out, exceptions included.
struct GuardFlag {
    // The destructor clears the flag without restoring an earlier value. Make one only after
    // finding the flag clear, as headerDataIncludingCorvane does; a nested one would lift the
    // outer guard too early.
    GuardFlag() { CVThread::setCorvaneThreadFlag(kCVHeaderWriterRecursionGuard, true); }
    ~GuardFlag() { CVThread::setCorvaneThreadFlag(kCVHeaderWriterRecursionGuard, false); }
};

// The whole-message bytes' header part (through the blank line).
std::string headerRange(const std::string& data) {
    // Without a recognisable header end the whole data counts as the header.
    return data.substr(0, CVHeaderBlockEnd(data).value_or(data.size()));
}

// Tries four sources in order and moves on whenever one is absent or gives nothing. An empty
// result means that all of them came up empty, and the writer turns that into a failure.
std::string headerBytes(MCMessage* self) {
    const int64_t os = CV_OSVersion();
    // 1. The message's store.
    if (objc::respondsToSelector(self, "dataSource")) {
        auto store = objc::send<std::shared_ptr<objc::Object>>(self, "dataSource");
        // The selector differs by system version: from 12 on it takes a third argument, which is
        // passed as false so that a partial header is not accepted. Both forms ask for a fetch
        // when the header is not at hand, unlike the later sources.
        if (store && os >= 12 &&
            objc::respondsToSelector(store, "_fetchHeaderDataForMessage:fetchIfNotAvailable:allowPartial:")) {
            auto bytes = objc::send<std::string>(
                store, "_fetchHeaderDataForMessage:fetchIfNotAvailable:allowPartial:", selfRef(self), true, false);
            if (!bytes.empty()) return bytes;
        } else if (store && os < 12 &&
                   objc::respondsToSelector(store, "_fetchHeaderDataForMessage:fetchIfNotAvailable:")) {
            auto bytes =
                objc::send<std::string>(store, "_fetchHeaderDataForMessage:fetchIfNotAvailable:", selfRef(self), true);
            if (!bytes.empty()) return bytes;
        }
    }
    // 2. A library message's file.
    std::optional<std::string> path;
    objc::Class libraryMessage = CVclassFromName("MFLibraryMessage");
    // The class is looked up by name and may be missing, so it is tested before the subclass
    // check. The path found here is kept outside the block because the fourth source reuses it;
    // for other messages it stays unset and that source is skipped.
    if (libraryMessage && objc::class_isSubclassOf(objc::object_getClass(self), libraryMessage)) {
        const uint64_t id = objc::send<uint64_t>(self, "libraryID");
        path = CVLibraryLookups::emlxPathForMessageWithLibraryID(id);
        if (path && !path->empty()) {
            auto data = DisembodiedMessage::headerDataFromMessageAtPath(*path);
            if (data && !data->empty()) return std::string(data->begin(), data->end());
        }
    }
    // 3. The message data, without fetching.
    std::string data;
    if (objc::respondsToSelector(self, "CVmessageDataIncludingFromSpace:newDocumentID:"))
        data = objc::send<std::string>(self, "CVmessageDataIncludingFromSpace:newDocumentID:", false, std::string());
    else if (os >= 13)
        data = objc::send<std::string>(self, "messageDataFetchIfNotAvailable:newDocumentID:", false, std::string());
    else if (os == 12)
        data = objc::send<std::string>(self, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", false,
                                       std::string(), false);
    else
        data = objc::send<std::string>(self, "messageDataIncludingFromSpace:newDocumentID:", false, std::string());
    // This source yields header and body together, so the body is cut off here.
    if (!data.empty()) return headerRange(data);
    // 4. The host library's body reader, which hands back the header block too.
    if (path && !path->empty()) {
        objc::Class library = MFLibrary_CVHostClass();
        const char* reader = os >= 12 ? "_bodyDataAtPath:headerData:" : "bodyDataAtPath:headerData:";
        if (library && objc::respondsToSelector(library, reader)) {
            std::string header;
            // The wanted header arrives through the out argument, and the returned body is
            // dropped.
            objc::send<std::string>(library, reader, *path, &header);
            if (!header.empty()) return header;
        }
    }
    return "";
}

// From 13 on the encoder takes no From-space argument; before that it is passed as false.
std::string encoded(const HeadersRef& headers) {
    if (CV_OSVersion() >= 13) return objc::send<std::string>(headers, "encodedHeaders");
    return objc::send<std::string>(headers, "encodedHeadersIncludingFromSpace:", false);
}

// Whether the block has a first subject, a from or a to list.
bool hasKeyFields(const HeadersRef& headers) {
    // One filled field is enough: a block with only a From passes, while one with none of the
    // three is taken as damaged or incomplete.
    for (const char* key : {"subject", "from", "to"})
        if (!headers->firstHeaderForKey(key).empty()) return true;
    return false;
}

// The three headers go together, so no time stamp or version stays behind without the tags it
// belongs to.
void removeSetOrder(const HeadersRef& headers) {
    objc::send(headers, "removeHeaderForKey:", std::string(kCVTagHeaderTimeStamp));
    objc::send(headers, "removeHeaderForKey:", std::string(kCVTagHeaderVersionName));
    objc::send(headers, "removeHeaderForKey:", std::string(kCVTagHeader));
}

// Colour text of the stored form: at least three numbers 0..255 separated by single spaces.
std::optional<ns::Color> colorFromStrictText(const std::string& text) {
    std::istringstream in(text);
    std::string part;
    int values[3];
    int count = 0;
    // Reading stops after the third number, so "255 128 0 7" gives the same colour as "255 128 0".
    // A double space yields an empty part and is refused.
    while (count < 3 && std::getline(in, part, ' ')) {
        // The three-character limit also keeps std::stoi within range, and the digit test keeps it
        // from throwing.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        values[count] = std::stoi(part);
        if (values[count] > 255) return std::nullopt;
        ++count;
    }
    // Text that runs out early, such as "255 128", gives no colour instead of filling in zeros.
    if (count < 3) return std::nullopt;
    // Scales each part to 0..1: "255 128 0" becomes 1.0, about 0.502 and 0.0, fully opaque.
    return ns::Color::calibratedRGB(values[0] / 255.0, values[1] / 255.0, values[2] / 255.0, 1.0);
}

// Parses the header's colour and sets it on the message only if it differs from the present one.
// Text that doesn't parse is logged and changes nothing.
void applyHeaderColor(MCMessage* self, const ns::Value& value) {
    const std::string text = value.isString() ? value.asString() : value.stringValue();
    auto color = colorFromStrictText(text);
    if (!color) {
        CVLogAlways("tag header colour \"%s\" is not three numbers 0 to 255; the message keeps its colour",
                    text.substr(0, 80).c_str());
        return;
    }
    if (!objc::respondsToSelector(self, "color")) return;
    const auto current = objc::send<std::optional<ns::Color>>(self, "color");
    static const ns::Color white = ns::Color::calibratedRGB(1, 1, 1, 1);
    // White on a message without a colour counts as no change. White on a coloured message goes on
    // to the write.
    if (*color == white && !current) return;
    if (current && *current == *color) return;
    auto message = selfRef(self);
    // The closure holds the message by shared reference and the colour by value, so both outlive
    // this call if the write is queued.
    auto write = [message, c = *color] {
        CVWriteMessageColour({message}, [&] { objc::send(message, "setColor:", std::optional<ns::Color>(c)); });
    };
    // Off the main thread the write runs at once; on the main thread it is handed to the worker
    // queue, so the caller returns before the colour is set.
    if (!ns::Thread::isMainThread()) return write();
    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
        "setColor:", write, CVPluginLocalizedString("SETTING_COLOR_INVOCATION_NAME"), 7, false));
}

// Builds the tag dictionary in steps: the tag header in either of its two forms, then the older
// project and keyword headers laid over it. The time stamp and colour are applied to the message
// as side effects. No value means that neither kind of header gave tags; null headers end that way
// too.
std::optional<ns::Dictionary> readTagHeaders(MCMessage* self, const HeadersRef& headers) {
    std::optional<ns::Dictionary> tags;
    const std::string value = headers ? headers->firstHeaderForKey(kCVTagHeader) : "";
    if (!value.empty()) {
        // The first character tells the forms apart, because '{' is not in the base64 alphabet.
        if (value[0] == '{') {
            tags = CVDictionaryWithJsonString(value);
        } else {
            // Outside input from any sender: a restricted reader, never a general unarchiver.
            std::optional<std::string> bytes;
            // On 8 and below, characters outside the base64 alphabet, such as line folding, are
            // stripped before decoding.
            if (CV_OSVersion() <= 8) {
                std::string alphabet;
                for (char c : value)
                    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') alphabet += c;
                bytes = ns::base64Decode(alphabet);
            } else {
                bytes = ns::base64Decode(value);
            }
            if (bytes && !bytes->empty()) {
                std::string why;
                tags = CVDictionaryFromKeyedArchive(*bytes, &why);
                // An unreadable archive is logged and leaves the tags unset, but reading goes on,
                // so the older headers can still supply some.
                if (!tags)
                    CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, "dictionaryForCorvaneXHeaders", __LINE__,
                                   "Error in reading x header data for message: %s (%s) error: %s headerData: %s",
                                   describe(self).c_str(), self->subject().c_str(), why.c_str(),
                                   value.substr(0, 200).c_str());
            }
        }
    }
    if (headers && !CVDefaults::sharedDefaults().boolForKey(kCVIgnoreXKeywordsXProjectHeaders)) {
        ns::Dictionary old;
        const auto projects = headers->headersForKey("X-Project");
        // Only the first project header is used, wrapped in a one-element array.
        if (!projects.empty())
            old[kCVProjectDataKey] = ns::Value(ns::Array{ns::Value(headers->firstHeaderForKey("X-Project"))});
        const std::string keywords = headers->firstHeaderForKey("X-Keywords");
        // Keywords are split at single spaces, so "Big_Job a%5Fb" gives "Big Job" and "a_b". Two
        // spaces in a row give an empty keyword between them.
        if (!keywords.empty()) {
            ns::Array pieces;
            size_t at = 0;
            for (;;) {
                const size_t space = keywords.find(' ', at);
                std::string piece = keywords.substr(at, space == std::string::npos ? std::string::npos : space - at);
                // Plain underscores must turn into spaces before %5f is decoded. The other way
                // round, the decoded underscores would become spaces as well.
                for (char& c : piece)
                    if (c == '_') c = ' ';
                for (size_t i = 0; (i = piece.find('%', i)) != std::string::npos;) {
                    if (i + 2 < piece.size() && piece[i + 1] == '5' && (piece[i + 2] == 'f' || piece[i + 2] == 'F'))
                        piece.replace(i, 3, "_");
                    // Steps past the underscore just put in, or past a '%' that starts no such
                    // code, so the search always advances.
                    ++i;
                }
                pieces.push_back(ns::Value(piece));
                if (space == std::string::npos) break;
                at = space + 1;
            }
            old[kCVKeywordDataKey] = ns::Value(std::move(pieces));
        }
        if (!old.empty()) {
            if (!tags) tags = ns::Dictionary{};
            // On a shared key the older header's value replaces the one from the tag header.
            for (auto& [key, v] : old) (*tags)[key] = v;
        }
    }
    if (headers) {
        // The stamp goes to the message's own record, not into the returned dictionary, and does
        // so even if no tags were found. A missing or unparsable stamp leaves the record's time as
        // it was.
        const std::string stamp = headers->firstHeaderForKey(kCVTagHeaderTimeStamp);
        if (!stamp.empty())
            if (auto date = CVTagHeaderTimeStampFromString(stamp))
                if (auto record = objc::send<CorvaneDataRef>(self, "corvaneData"))
                    record->setLastModifedTimeStamp(*date);
    }
    if (tags) {
        auto color = tags->find(kCVColorDataKey);
        // A null colour entry is passed over and does not clear the message's colour. The entry
        // also stays in the returned dictionary.
        if (color != tags->end() && !color->second.isNull()) applyHeaderColor(self, color->second);
    }
    return tags;
}

}  // namespace

// Leaves the block with either the full set of three headers or none of them. A null record, or
// one without tags, removes what an earlier write put there; a colour alone counts as a tag.
void CVSetTagHeaders(const HeadersRef& headers, const CorvaneDataRef& record) {
    std::optional<std::string> json;
    if (record && record->hasTagDataIncludingColorData(true)) json = record->jsonRepresentationForSaveFormat(1);
    // An empty object carries no tags, so it is treated like a missing text and leads to removal.
    if (json && *json == "{}") json.reset();
    if (!json) {
        removeSetOrder(headers);
        return;
    }
    // A record given its tags whole (an import, a rebuild) has no change time yet; an empty stamp
    // would be a header no reader can parse, so it is stamped with the time of writing.
    const auto stamp = record->lastModifedTimeStamp();
    objc::send(headers, "setHeader:forKey:", CVTagHeaderTimeStampString(stamp ? *stamp : ns::Clock::now()),
               std::string(kCVTagHeaderTimeStamp));
    objc::send(headers, "setHeader:forKey:", std::string(kCVTagHeaderVersion), std::string(kCVTagHeaderVersionName));
    objc::send(headers, "setHeader:forKey:", *std::move(json), std::string(kCVTagHeader));
}

void MCMessage_CVAddTagHeaderMethods(objc::ClassBuilder& provider) {
    provider
        .method("headerDataIncludingCorvane",
                [](MCMessage* self) -> std::optional<std::string> {
                    // A call that comes back into the writer on the same thread gets no value at
                    // once instead of recursing. The test must precede the guard object, whose
                    // destructor would otherwise clear the outer call's flag.
                    if (CVThread::corvaneThreadFlag(kCVHeaderWriterRecursionGuard)) return std::nullopt;
                    GuardFlag flag;
                    // Reset on each run, so that a true value afterwards belongs to this run.
                    CVThread::setCorvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag, false);
                    // Every failure ends here: it logs the reason and returns no value, so nothing
                    // half-built reaches the caller.
                    auto fail = [self](const char* why, const char* end) -> std::optional<std::string> {
                        CVNSLog("There was a problem with setting headers for message: " + describe(self) + " (" + why +
                                ")\nAborting update" + end);
                        return std::nullopt;
                    };
                    const std::string bytes = headerBytes(self);
                    if (bytes.empty()) return fail("Headers missing", ".");
                    auto headers = mail::MCMessageHeaders::withHeaderData(bytes, true);
                    if (headers->rawData().empty()) return fail("Headers missing", ".");
                    if (!hasKeyFields(headers)) {
                        // This flag outlives the call, unlike the recursion guard, and lets the
                        // caller tell a block without key fields from one that is missing
                        // altogether.
                        CVThread::setCorvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag, true);
                        return fail("Headers missing key fields", "");
                    }
                    // The tag headers are changed in place on the parsed block, which is then
                    // encoded whole; the original bytes are not patched.
                    CVSetTagHeaders(headers, objc::send<CorvaneDataRef>(self, "corvaneData"));
                    return encoded(headers);
                })
        .method("dictionaryForCorvaneXHeaders:",
                [](MCMessage* self, HeadersRef headers) { return readTagHeaders(self, headers); });
}
