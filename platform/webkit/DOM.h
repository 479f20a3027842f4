#pragma once
// The page's document object model: a tree of elements and text parsed from HTML (gumbo), read and
// changed by id, serialised back to HTML for litehtml to lay out and draw. Element properties follow
// the browser's: `checked`, `disabled` and `hidden` reflect their attributes, `value` belongs to form
// fields only and `src` to elements that load something. Main thread, like the web view.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace webkit {

class DOMNode : public std::enable_shared_from_this<DOMNode> {
public:
    enum class Kind { Element, Text, Comment };
    using Ptr = std::shared_ptr<DOMNode>;

    static Ptr element(std::string tag);
    static Ptr text(std::string data, Kind kind = Kind::Text);

    Kind kind() const { return kind_; }
    bool isElement() const { return kind_ == Kind::Element; }
    const std::string& tagName() const { return tag_; }  // lower case; "" for text
    const std::string& data() const { return data_; }    // text and comments
    const std::vector<Ptr>& children() const { return children_; }
    Ptr parent() const { return parent_.lock(); }
    void appendChild(const Ptr& child);
    void removeAllChildren();

    // Attributes, in document order.
    std::optional<std::string> attribute(const std::string& name) const;
    void setAttribute(const std::string& name, const std::string& value);
    void removeAttribute(const std::string& name);
    const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

    // Every text of the node and its descendants, scripts included (a script's source).
    std::string textContent() const;
    // The text of the node and its descendants (scripts and styles left out).
    std::string innerText() const;
    void setInnerText(const std::string& text);
    std::string innerHTML() const;
    // Replaces the children with the parsed markup.
    void setInnerHTML(const std::string& html);
    std::string outerHTML() const;

    // Whether the element has the browser's `value` / `src` property.
    bool hasValue() const;
    bool hasSrc() const;
    std::string value() const;
    void setValue(const std::string& value);

    // A property by its script name (checked, disabled, hidden, value, src, href, id, title, className,
    // style, innerText, innerHTML, outerHTML, tagName); nullopt for a name the element lacks.
    std::optional<ns::Value> property(const std::string& name) const;
    // Sets a property from a literal; false (nothing changes) for a name the element lacks or a
    // read-only one.
    bool setProperty(const std::string& name, const ns::Value& value);

    // Serialisation with `marker` numbering each element in document order (for hit testing), or
    // plain when marker is empty.
    void serialize(std::string& out, const std::string& marker, int* counter) const;

private:
    DOMNode(Kind kind, std::string tagOrData);
    Kind kind_;
    std::string tag_;
    std::string data_;
    std::vector<std::pair<std::string, std::string>> attributes_;
    std::optional<std::string> value_;  // a form field's current value once set or typed
    std::vector<Ptr> children_;
    std::weak_ptr<DOMNode> parent_;
};

// A node list as the script bridge hands it over (the elements of a query).
struct DOMNodeList {
    std::vector<DOMNode::Ptr> items;
};

class DOMDocument {
public:
    // Parses a whole page (never fails: HTML parsing recovers from anything).
    static std::shared_ptr<DOMDocument> parse(const std::string& html);

    DOMNode::Ptr documentElement() const { return root_; }
    DOMNode::Ptr body() const;
    // The first element with the id, compared as data (any character may be part of an id).
    DOMNode::Ptr getElementById(const std::string& id) const;
    // Elements with the tag name in document order; "*" gives every element.
    std::vector<DOMNode::Ptr> getElementsByTagName(const std::string& name) const;
    // The element numbered `index` by serialize()'s marker.
    DOMNode::Ptr elementAtIndex(int index) const;
    std::string title() const;
    std::string html(const std::string& marker = {}) const;

private:
    DOMNode::Ptr root_;
};

// Parses markup into nodes (the children of a body holding it).
std::vector<DOMNode::Ptr> parseHTMLFragment(const std::string& html);

}  // namespace webkit
