/*
 * Connects native page controllers with the HTML pages they show: it looks up localized strings,
 * creates controllers by registered name, and reads and changes page elements by id. Calls from a
 * page enter through callWebScriptMethod, which checks the arguments, forwards to the same
 * accessors native code uses, and leaves the rest to scriptMethod. After a load, _pageDidLoad
 * first fills in the localized texts and then calls the controller's own pageDidLoad. The string
 * tables and the class registry are shared by the whole process, each behind its own mutex.
 */
#include "src/preferences/web/CVWebPageController.h"

#include <mutex>

#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileReading.h"
#include "platform/runtime/Runtime.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

// ---- strings ----

namespace {

// Guards stringTables(). tableAt does not lock, so its caller has to hold this mutex for as long
// as it uses the returned pointer; a reset would otherwise clear the table under it.
std::mutex gStringsLock;
std::map<std::string, std::map<std::string, std::string>>& stringTables() {
    // Allocated once and not destroyed, so lookups made while the process shuts down still find a
    // live map.
    static auto* tables = new std::map<std::string, std::map<std::string, std::string>>();
    return *tables;
}

const std::map<std::string, std::string>* tableAt(const std::string& path) {
    auto& tables = stringTables();
    auto it = tables.find(path);
    if (it == tables.end()) {
        auto text =
            ns::readRegularFile(path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList, .followLinks = true});
        // A file that cannot be read is not remembered, so a later lookup tries it again.
        if (!text) return nullptr;
        // A file that can be read but not parsed is cached as an empty table: it counts as present
        // and is not parsed again until the cache is reset.
        it = tables.emplace(path, ns::parseStringsTable(*text).value_or(std::map<std::string, std::string>{})).first;
    }
    return &it->second;
}

// Truthiness of a property as a script reads it.
bool truthy(const ns::Value& v) {
    // As in a script, a string is true when it is not empty, so even "false" counts as true.
    if (v.isString()) return !v.stringValue().empty();
    if (v.isNull()) return false;
    return v.boolValue();
}

struct Registry {
    std::mutex lock;
    std::map<std::string, CVPageControllerClass> classes;
};
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

}  // namespace

std::optional<std::string> CVWebLocalizedString(const std::string& key, const std::string& table) {
    // The table name becomes part of a path; a slash in it could lead out of the resource folder.
    if (table.empty() || table.find('/') != std::string::npos) return std::nullopt;
    auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
    if (!bundle) return std::nullopt;
    const std::string resources = bundle->resourcePath();
    // Candidates run from the most preferred localization down to the unlocalized table directly
    // in the resources.
    std::vector<std::string> candidates;
    for (const auto& l : bundle->preferredLocalizations())
        candidates.push_back(resources + "/" + l + ".lproj/" + table + ".strings");
    candidates.push_back(resources + "/" + table + ".strings");
    std::lock_guard guard(gStringsLock);
    for (const auto& path : candidates)
        if (const auto* strings = tableAt(path)) {
            auto entry = strings->find(key);
            // The first table that can be read decides. If it lacks the key, the less preferred
            // languages are not asked, and the caller gets nothing rather than a text in another
            // language.
            if (entry == strings->end()) return std::nullopt;
            return entry->second;
        }
    return std::nullopt;
}

void CVWebResetLocalizedStrings() {
    std::lock_guard guard(gStringsLock);
    // The next lookup reads the files again.
    stringTables().clear();
}

void CVRegisterPageControllerClass(const std::string& name, CVPageControllerFamily family,
                                   std::function<std::shared_ptr<CVWebPageControllerBase>()> make) {
    std::lock_guard guard(registry().lock);
    // Registering a name a second time replaces the earlier entry.
    registry().classes[name] = CVPageControllerClass{family, std::move(make)};
}

std::optional<CVPageControllerClass> CVPageControllerClassNamed(const std::string& name) {
    std::lock_guard guard(registry().lock);
    auto it = registry().classes.find(name);
    if (it == registry().classes.end()) return std::nullopt;
    // Returned by value, so the caller can run the maker after the lock is released, and a maker
    // may use the registry itself.
    return it->second;
}

std::shared_ptr<CVWebPageControllerBase> CVMakeNamedPageController(const std::string& name,
                                                                   CVPageControllerFamily family) {
    auto cls = CVPageControllerClassNamed(name);
    // A name known to neither the registry nor the runtime is reported as missing; one the runtime
    // alone knows goes on and is reported below as not inheriting from the family's base class.
    if (!cls && !objc::objc_getClass(name)) {
        CVNSLog("ERROR cannot find Class " + name + "!");
        return nullptr;
    }
    const bool web = family == CVPageControllerFamily::Web;
    // The maker runs only when the registered family is the wanted one.
    std::shared_ptr<CVWebPageControllerBase> made = cls && cls->family == family ? cls->make() : nullptr;
    // The family given at registration is just a claim, so the type of the object actually made is
    // checked too.
    const bool ofFamily = made && (web ? dynamic_cast<CVWebPageController*>(made.get()) != nullptr
                                       : dynamic_cast<CVWebScriptPageController*>(made.get()) != nullptr);
    if (!ofFamily) {
        CVNSLog("ERROR Class " + name + " does not inherit from " +
                (web ? "CVWebPageController" : "CVWebScriptPageController") + "!");
        return nullptr;
    }
    return made;
}

// ---- DOM access ----

webkit::DOMNode::Ptr CVWebPageControllerBase::elementWithId(const std::string& id) const {
    // Null stands for no view, no document or no such element alike; the accessors below rely on
    // that and do nothing or return an empty result.
    if (!webView_) return nullptr;
    auto document = webView_->mainFrame()->document();
    return document ? document->getElementById(id) : nullptr;
}

std::optional<std::string> CVWebPageControllerBase::contentOfElementId(const std::string& id) const {
    auto e = elementWithId(id);
    if (!e) return std::nullopt;
    // Form fields keep what was typed in their value, not in their inner text, so the value comes
    // first.
    if (e->hasValue()) return e->value();
    return e->innerText();
}

void CVWebPageControllerBase::setContentOfElementId(const std::string& id, const std::string& text) {
    if (auto e = elementWithId(id)) e->setInnerText(text);
}

std::optional<std::string> CVWebPageControllerBase::imagePathOnElementId(const std::string& id) const {
    auto e = elementWithId(id);
    if (!e || !e->hasSrc()) return std::nullopt;
    // An element that takes a src but has none set gives an empty string; nullopt is kept for a
    // missing or unsuited element.
    return e->attribute("src").value_or("");
}

void CVWebPageControllerBase::setImagePath(const std::string& path, const std::string& id) {
    if (auto e = elementWithId(id); e && e->hasSrc()) e->setAttribute("src", path);
}

std::optional<std::string> CVWebPageControllerBase::htmlOfElementId(const std::string& id) const {
    auto e = elementWithId(id);
    if (!e) return std::nullopt;
    return e->innerHTML();
}

void CVWebPageControllerBase::setHtmlOfElementId(const std::string& id, const std::string& html) {
    // The string is parsed as markup here, whereas setContentOfElementId inserts it as plain text.
    if (auto e = elementWithId(id)) e->setInnerHTML(html);
}

void CVWebPageControllerBase::setHtmlOfElementId(const std::string& id, const webkit::DOMNode& node) {
    // The outer HTML is used so that the node's own tag comes along; the element receives a copy
    // and the node stays where it is.
    if (auto e = elementWithId(id)) e->setInnerHTML(node.outerHTML());
}

bool CVWebPageControllerBase::setAttributeValue(const std::string& valueSource, const std::string& name,
                                                const std::string& id) {
    // The source has to be a single literal such as true or 'text'. Anything else is refused
    // before the element is even looked up, and the log shows at most its first 100 characters.
    auto value = webkit::readScriptLiteral(valueSource);
    if (!value) {
        CVNSLog("refused value for " + name + " of element \"" + id +
                "\" (not a literal): " + valueSource.substr(0, 100));
        return false;
    }
    auto e = elementWithId(id);
    if (!e) return false;
    // The element may turn a property down; the redraw below is asked for only after it has
    // accepted one.
    if (!e->setProperty(name, *value)) {
        CVNSLog("refused property " + name + " of element \"" + id + "\"");
        return false;
    }
    if (webView_) webView_->setNeedsDisplay();
    return true;
}

bool CVWebPageControllerBase::attributeValueForName(const std::string& name, const std::string& id) const {
    auto e = elementWithId(id);
    // A missing element or property reads as false, so the caller cannot tell it from a property
    // that is off.
    auto value = e ? e->property(name) : std::nullopt;
    return value && truthy(*value);
}

void CVWebPageControllerBase::setDisabled(bool flag, const std::string& id) {
    setAttributeValue(flag ? "true" : "false", "disabled", id);
}
bool CVWebPageControllerBase::disabledOnElementId(const std::string& id) const {
    return attributeValueForName("disabled", id);
}
void CVWebPageControllerBase::setHidden(bool flag, const std::string& id) {
    setAttributeValue(flag ? "true" : "false", "hidden", id);
}
bool CVWebPageControllerBase::hiddenOnElementId(const std::string& id) const {
    return attributeValueForName("hidden", id);
}

std::shared_ptr<appkit::Window> CVWebPageControllerBase::window() const {
    return webView_ ? webView_->window() : nullptr;
}

std::shared_ptr<webkit::WebScriptObject> CVWebPageControllerBase::windowController() const {
    return webView_ ? webView_->mainFrame()->windowScriptObject().valueForName("windowController") : nullptr;
}

void CVWebPageControllerBase::valueForUndefinedKey(const std::string& key) const {
    CVNSLog("Key: " + key + " not found -- returning nil");
}

std::optional<ns::Value> CVWebPageControllerBase::callWebScriptMethod(const std::string& name,
                                                                      const std::vector<ns::Value>& args) {
    auto text = [&](size_t i) -> std::optional<std::string> {
        // Gives nothing for an absent argument as well as for one that is not a string, so the
        // conditions below check the type before they read the text.
        if (i >= args.size() || !args[i].isString()) return std::nullopt;
        return args[i].stringValue();
    };
    // Turns a missing result into the null value a script can test for.
    auto orNull = [](const std::optional<std::string>& s) { return s ? ns::Value(*s) : ns::Value(); };
    const size_t n = args.size();
    // The names join the argument labels, and the arguments follow that order:
    // setImagePathonElementId takes the path first and the id second.
    if (name == "contentOfElementId" && n == 1 && text(0)) return orNull(contentOfElementId(*text(0)));
    if (name == "setContentOfElementIdtoString" && n == 2 && text(0) && text(1)) {
        setContentOfElementId(*text(0), *text(1));
        return ns::Value();
    }
    if (name == "imagePathOnElementId" && n == 1 && text(0)) return orNull(imagePathOnElementId(*text(0)));
    if (name == "setImagePathonElementId" && n == 2 && text(0) && text(1)) {
        setImagePath(*text(0), *text(1));
        return ns::Value();
    }
    if (name == "htmlOfElementId" && n == 1 && text(0)) return orNull(htmlOfElementId(*text(0)));
    if (name == "setHtmlOfElementIdtoString" && n == 2 && text(0) && text(1)) {
        setHtmlOfElementId(*text(0), *text(1));
        return ns::Value();
    }
    if (name == "setAttributeValueforNameonElementId" && n == 3 && text(1) && text(2)) {
        // From a page the value arrives already read as a literal: written back as its source.
        const ns::Value& v = args[0];
        std::string source = v.isString() ? "'" + v.stringValue() + "'" : v.isNull() ? "null" : v.description();
        if (v.isString()) {
            source = "'";
            // Quotes and backslashes are escaped, so that the literal reader gets the same
            // characters back: it's becomes 'it\'s'.
            for (char c : v.stringValue())
                source += (c == '\'' || c == '\\') ? std::string("\\") + c : std::string(1, c);
            source += "'";
        } else if (v.isBool()) {
            source = v.boolValue() ? "true" : "false";
        }
        return ns::Value(setAttributeValue(source, *text(1), *text(2)));
    }
    if (name == "attributeValueForNameonElementId" && n == 2 && text(0) && text(1))
        return ns::Value(attributeValueForName(*text(0), *text(1)));
    if ((name == "setDisabledonElementId" || name == "setHiddenonElementId") && n == 2 && text(1)) {
        // The flag may be any value a script passes; truthy reduces it to a boolean.
        const bool flag = truthy(args[0]);
        if (name == "setDisabledonElementId")
            setDisabled(flag, *text(1));
        else
            setHidden(flag, *text(1));
        return ns::Value();
    }
    if (name == "disabledOnElementId" && n == 1 && text(0)) return ns::Value(disabledOnElementId(*text(0)));
    if (name == "hiddenOnElementId" && n == 1 && text(0)) return ns::Value(hiddenOnElementId(*text(0)));
    // Also reached by a name from above whose argument count or types did not fit, so a subclass
    // sees those calls too.
    return scriptMethod(name, args);
}

// ---- the newer page controller ----

std::string CVWebPageController::localizationTable() const {
    std::string path = webkit::pathForFileURL(currentPageURL_);
    if (path.empty()) path = currentPageURL_;
    // A page at /pages/Intro.html uses the table "Intro.html", hence the file Intro.html.strings.
    // Without a slash, npos + 1 is 0 and the whole string is taken.
    return path.substr(path.rfind('/') + 1);
}

void CVWebPageController::localizeElements() {
    auto view = webView();
    if (!view) return;
    const std::string table = localizationTable();
    auto counts = [&](const std::string& key) -> std::optional<std::string> {
        auto entry = CVWebLocalizedString(key, table);
        // An entry that is empty or merely repeats its key counts as untranslated, and the page
        // keeps its own text.
        if (!entry || entry->empty() || *entry == key) return std::nullopt;
        return entry;
    };
    auto all = view->mainFrame()->document()->getElementsByTagName("*");
    // Walked from the end, so inner elements are done before the ones that contain them; an
    // ".html" entry on an outer element then replaces its finished content.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        const auto& e = *it;
        const std::string key = e->attribute("localizationkey").value_or("");
        if (key.empty()) continue;
        // An ".html" entry takes precedence, and ".text" is looked up only without one. The style,
        // href and src entries apply independently of both.
        if (auto html = counts(key + ".html"))
            e->setInnerHTML(*html);
        else if (auto text = counts(key + ".text"))
            e->setInnerText(*text);
        if (auto style = counts(key + ".style")) {
            // A leading + adds to the element's style instead of replacing it: "color:red" with
            // "+margin:0" gives "color:red; margin:0". Reading the first character is possible
            // because counts lets no empty entry through.
            if ((*style)[0] == '+') {
                std::string current = e->attribute("style").value_or("");
                const char* space = " \t\r\n";
                // Trimmed so that the test for a closing semicolon sees the last real character; a
                // style of blanks alone becomes empty and gets no separator.
                current.erase(0, current.find_first_not_of(space) == std::string::npos
                                     ? current.size()
                                     : current.find_first_not_of(space));
                current.erase(current.find_last_not_of(space) + 1);
                if (!current.empty() && current.back() != ';') current += "; ";
                e->setAttribute("style", current + style->substr(1));
            } else {
                e->setAttribute("style", *style);
            }
        }
        if (auto href = counts(key + ".href")) e->setAttribute("href", *href);
        if (auto src = counts(key + ".src")) e->setAttribute("src", *src);
    }
    view->setNeedsDisplay();
}

void CVWebPageController::_pageDidLoad() {
    // Runs before the controller's own hook, so that pageDidLoad meets the localized texts and can
    // change them without being overwritten.
    localizeElements();
    pageDidLoad();
}

// ---- the older page controller ----

void CVWebScriptPageController::localizeElementID(const std::string& id, const std::string& key,
                                                  const std::string& table) {
    // Without an entry the key itself is shown, and either way the text goes in as plain text.
    setContentOfElementId(id, CVWebLocalizedString(key, table).value_or(key));
}
