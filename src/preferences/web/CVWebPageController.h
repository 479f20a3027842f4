#pragma once
// The native side of one HTML page of the plug-in bundle: the page's elements read and changed by
// id, localisation from the page's strings table, the page's size and hooks for subclasses.
//
// The page's script reaches a page controller through the published name "pageController" and may
// call only its allow-list: the DOM operations under their colon-less names and the methods a
// subclass declares (scriptMethod). Ids and values reach the DOM as data; a value for
// setAttributeValueforNameonElementId must be a literal (true, false, a number or quoted text).
//
// Page controllers are made by class name only from a registry (registerPageControllerClass), so a
// page cannot make an object the plug-in did not offer. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"
#include "platform/webkit/WebView.h"

namespace appkit {
class Window;
}

// What both kinds of page controller share: the web view and the DOM operations by element id.
class CVWebPageControllerBase : public webkit::WebScriptObject,
                                public std::enable_shared_from_this<CVWebPageControllerBase> {
public:
    ~CVWebPageControllerBase() override = default;

    std::shared_ptr<webkit::WebView> webView() const { return webView_; }
    void setWebView(std::shared_ptr<webkit::WebView> view) { webView_ = std::move(view); }

    // DOM access by element id. Without a page (or an element of the right kind) readers answer
    // nullopt / false and writers do nothing.
    std::optional<std::string> contentOfElementId(const std::string& id) const;
    void setContentOfElementId(const std::string& id, const std::string& text);
    std::optional<std::string> imagePathOnElementId(const std::string& id) const;
    void setImagePath(const std::string& path, const std::string& id);
    std::optional<std::string> htmlOfElementId(const std::string& id) const;
    void setHtmlOfElementId(const std::string& id, const std::string& html);
    void setHtmlOfElementId(const std::string& id, const webkit::DOMNode& node);
    // The value is script source that must be a literal; anything else (an unquoted word) is refused
    // and logged, and nothing changes. False when nothing was set.
    bool setAttributeValue(const std::string& valueSource, const std::string& name, const std::string& id);
    bool attributeValueForName(const std::string& name, const std::string& id) const;
    void setDisabled(bool flag, const std::string& id);
    bool disabledOnElementId(const std::string& id) const;
    void setHidden(bool flag, const std::string& id);
    bool hiddenOnElementId(const std::string& id) const;

    std::shared_ptr<appkit::Window> window() const;
    // The object published as "windowController" in the page's script context; null without one.
    std::shared_ptr<webkit::WebScriptObject> windowController() const;
    // Asked for a key it does not have: logs "Key: %@ not found -- returning nil".
    void valueForUndefinedKey(const std::string& key) const;

    std::optional<ns::Value> callWebScriptMethod(const std::string& name, const std::vector<ns::Value>& args) override;

protected:
    // A method a subclass offers to the page's script, by script name; nullopt when it has none.
    virtual std::optional<ns::Value> scriptMethod(const std::string& name, const std::vector<ns::Value>& args) {
        return std::nullopt;
    }
    webkit::DOMNode::Ptr elementWithId(const std::string& id) const;

private:
    std::shared_ptr<webkit::WebView> webView_;
};

// The newer page controller (the HTML window's).
class CVWebPageController : public CVWebPageControllerBase {
public:
    virtual appkit::Size pageSize() const { return {800, 600}; }
    const std::string& currentPageURL() const { return currentPageURL_; }
    void setCurrentPageURL(std::string url) { currentPageURL_ = std::move(url); }
    // The last path component of the page's URL, extension included.
    std::string localizationTable() const;
    void localizeElements();
    // The did-load step: localisation, then pageDidLoad.
    void _pageDidLoad();
    virtual void pageDidLoad() {}

private:
    std::string currentPageURL_;
};

// The older page controller (the HTML script window's).
class CVWebScriptPageController : public CVWebPageControllerBase {
public:
    // Runs once, right after the controller is attached to its page.
    virtual void initPage() {}
    void localizeElementID(const std::string& id, const std::string& key, const std::string& table);
    void localizeElementID(const std::string& id, const std::string& table) { localizeElementID(id, id, table); }
};

// The page-controller classes a page may name, with the family each belongs to.
enum class CVPageControllerFamily { Web, WebScript };
void CVRegisterPageControllerClass(const std::string& name, CVPageControllerFamily family,
                                   std::function<std::shared_ptr<CVWebPageControllerBase>()> make);
struct CVPageControllerClass {
    CVPageControllerFamily family;
    std::function<std::shared_ptr<CVWebPageControllerBase>()> make;
};
std::optional<CVPageControllerClass> CVPageControllerClassNamed(const std::string& name);
// A new page controller of the class a page names (its setPageControllerClassName), when that class
// is a page controller of the family; none otherwise, with the system-log line that says why:
// "ERROR cannot find Class <name>!" when no class has the name (neither a page controller nor a
// class of the runtime), "ERROR Class <name> does not inherit from <the family's base>!" for any
// other class (NSObject, or a page controller of the other family).
std::shared_ptr<CVWebPageControllerBase> CVMakeNamedPageController(const std::string& name,
                                                                   CVPageControllerFamily family);

// The plug-in bundle's text for the key in the table of the user's language (the bundle's first
// preferred localisation holding the table); nullopt when no table has an entry.
std::optional<std::string> CVWebLocalizedString(const std::string& key, const std::string& table);
// Forgets the strings tables read (tests change the bundle).
void CVWebResetLocalizedStrings();
