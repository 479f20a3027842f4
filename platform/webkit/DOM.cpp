/*
 * Turns gumbo's parse tree into an owned tree of DOMNode objects, answers lookups and script-style
 * property reads and writes on it, and writes it back out as markup. Parents hold their children
 * through shared pointers while children point back weakly, so a subtree lives as long as its
 * parent or an outside holder keeps it. Tag and attribute names are lower-cased on the way in,
 * which lets lookups compare plain strings. Text is kept decoded, and escaping happens only in
 * serialize(). Document lookups share visitElements, whose parent-before-children order is also
 * the order in which serialize() hands out marker numbers.
 */
#include "platform/webkit/DOM.h"

#include <gumbo.h>

#include <algorithm>
#include <functional>
#include <set>

#include "platform/foundation/MarkupEscape.h"

namespace webkit {

namespace {

// Elements that serialize() writes as a start tag alone, with no children and no end tag.
const std::set<std::string> kVoidElements{"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                          "input", "link", "meta", "param", "source", "track", "wbr"};
const std::set<std::string> kValueElements{"input", "textarea", "select", "option", "button"};
const std::set<std::string> kSrcElements{"img",   "iframe", "frame", "script", "input",
                                         "embed", "video",  "audio", "source", "track"};
// Properties that reflect a boolean attribute.
const std::set<std::string> kBooleanProperties{"checked", "disabled", "hidden"};
// Properties that reflect a text attribute, by script name.
const std::vector<std::pair<std::string, std::string>> kTextProperties{
    {"id", "id"}, {"title", "title"}, {"className", "class"}, {"href", "href"}, {"style", "style"}, {"name", "name"}};

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of UTF-8 text can be where char is signed.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Double quotes need escaping only in attribute values, because serialize() wraps those in double
// quotes.
void escapeInto(std::string& out, const std::string& text, bool attribute) {
    out += ns::escapeMarkup(text, attribute ? ns::MarkupQuotes::Double : ns::MarkupQuotes::None);
}

std::string tagNameOf(const GumboElement& e) {
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    // For a tag gumbo doesn't know, the original text is the whole start tag, brackets and
    // attributes included. This call narrows the piece to the name, so <My-Box id="a"> ends as
    // "my-box". It works on a copy because it changes the piece it is given.
    gumbo_tag_from_original_text(&piece);
    return lower(std::string(piece.data, piece.length));
}

// Copies a gumbo subtree recursively, taking strings by value so that the result doesn't depend on
// gumbo's memory. Templates become ordinary elements and CDATA and whitespace ordinary text. Other
// node types give null, which the child loop skips.
DOMNode::Ptr convert(const GumboNode* node) {
    switch (node->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            auto element = DOMNode::element(tagNameOf(node->v.element));
            const GumboVector& attributes = node->v.element.attributes;
            for (unsigned i = 0; i < attributes.length; ++i) {
                auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
                element->setAttribute(lower(a->name), a->value);
            }
            const GumboVector& children = node->v.element.children;
            for (unsigned i = 0; i < children.length; ++i)
                if (auto child = convert(static_cast<const GumboNode*>(children.data[i]))) element->appendChild(child);
            return element;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
            return DOMNode::text(node->v.text.text);
        case GUMBO_NODE_COMMENT:
            return DOMNode::text(node->v.text.text, DOMNode::Kind::Comment);
        default:
            return nullptr;
    }
}

DOMNode::Ptr parseDocument(const std::string& html) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    DOMNode::Ptr root = output->root ? convert(output->root) : nullptr;
    // Must come after convert(), which reads the tree that this call frees.
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return root ? root : DOMNode::element("html");
}

// Walks elements depth first, parent before children, passing over text and comments. When visit
// returns false only that element's children are skipped; its siblings are still visited, so a
// search that wants to stop has to keep returning false.
void visitElements(const DOMNode::Ptr& node, const std::function<bool(const DOMNode::Ptr&)>& visit) {
    if (!node || !node->isElement()) return;
    if (!visit(node)) return;
    for (const auto& child : node->children()) visitElements(child, visit);
}

}  // namespace

DOMNode::DOMNode(Kind kind, std::string tagOrData) : kind_(kind) {
    if (kind == Kind::Element)
        tag_ = std::move(tagOrData);
    else
        data_ = std::move(tagOrData);
}

// Nodes come only from these two factories, since the constructor is private. Putting each one
// straight into a shared pointer is what makes weak_from_this() in appendChild work.
DOMNode::Ptr DOMNode::element(std::string tag) { return Ptr(new DOMNode(Kind::Element, lower(std::move(tag)))); }
DOMNode::Ptr DOMNode::text(std::string data, Kind kind) { return Ptr(new DOMNode(kind, std::move(data))); }

// Moves the child rather than copying it: it is first taken out of its present parent, so a node
// sits in one child list at a time. Appending a node that is already a child here puts it at the
// end.
void DOMNode::appendChild(const Ptr& child) {
    if (auto old = child->parent()) {
        auto& siblings = old->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    }
    child->parent_ = weak_from_this();
    children_.push_back(child);
}

void DOMNode::removeAllChildren() {
    // Someone else may still hold a child, so its back pointer is cleared; otherwise parent()
    // would go on naming a node that no longer lists it.
    for (auto& child : children_) child->parent_.reset();
    children_.clear();
}

std::optional<std::string> DOMNode::attribute(const std::string& name) const {
    const std::string key = lower(name);
    for (const auto& [n, v] : attributes_)
        if (n == key) return v;
    return std::nullopt;
}

void DOMNode::setAttribute(const std::string& name, const std::string& value) {
    const std::string key = lower(name);
    for (auto& [n, v] : attributes_)
        if (n == key) {
            // An existing attribute is changed in place, so it keeps its position in the
            // serialised output.
            v = value;
            return;
        }
    attributes_.emplace_back(key, value);
}

void DOMNode::removeAttribute(const std::string& name) {
    const std::string key = lower(name);
    attributes_.erase(
        std::remove_if(attributes_.begin(), attributes_.end(), [&](const auto& a) { return a.first == key; }),
        attributes_.end());
}

std::string DOMNode::textContent() const {
    if (kind_ == Kind::Text) return data_;
    if (kind_ == Kind::Comment) return "";
    std::string out;
    for (const auto& child : children_) out += child->textContent();
    return out;
}

std::string DOMNode::innerText() const {
    if (kind_ == Kind::Text) return data_;
    // The test looks at the node itself, not its ancestors. That is why DOMDocument::title() can
    // read a <title> directly although a walk starting from <head> gives nothing.
    if (kind_ == Kind::Comment || tag_ == "script" || tag_ == "style" || tag_ == "head") return "";
    if (tag_ == "br") return "\n";
    std::string out;
    for (const auto& child : children_) out += child->innerText();
    return out;
}

// The text is stored as it is, so "<b>" becomes literal characters and is escaped on output. Empty
// text leaves the element with no child at all.
void DOMNode::setInnerText(const std::string& text) {
    removeAllChildren();
    if (!text.empty()) appendChild(DOMNode::text(text));
}

std::string DOMNode::innerHTML() const {
    std::string out;
    for (const auto& child : children_) child->serialize(out, {}, nullptr);
    return out;
}

void DOMNode::setInnerHTML(const std::string& html) {
    removeAllChildren();
    for (auto& node : parseHTMLFragment(html)) appendChild(node);
}

std::string DOMNode::outerHTML() const {
    std::string out;
    serialize(out, {}, nullptr);
    return out;
}

// Appends this node and its descendants to out. The counter is shared through the whole recursion
// and advances at each start tag, before the children: for html holding head with a title, then
// body, the numbers are html 0, head 1, title 2, body 3.
void DOMNode::serialize(std::string& out, const std::string& marker, int* counter) const {
    if (kind_ == Kind::Text) {
        auto p = parent();
        // Script and style contents are raw text in HTML, where entities aren't decoded; escaping
        // "a < b" here would change the source.
        if (p && (p->tag_ == "script" || p->tag_ == "style"))
            out += data_;
        else
            escapeInto(out, data_, false);
        return;
    }
    if (kind_ == Kind::Comment) {
        out += "<!--" + data_ + "-->";
        return;
    }
    out += "<" + tag_;
    for (const auto& [name, value] : attributes_) {
        out += " " + name + "=\"";
        escapeInto(out, value, true);
        out += "\"";
    }
    if (!marker.empty() && counter) out += " " + marker + "=\"" + std::to_string((*counter)++) + "\"";
    out += ">";
    if (kVoidElements.count(tag_)) return;
    for (const auto& child : children_) child->serialize(out, marker, counter);
    out += "</" + tag_ + ">";
}

bool DOMNode::hasValue() const { return isElement() && kValueElements.count(tag_) > 0; }
bool DOMNode::hasSrc() const { return isElement() && kSrcElements.count(tag_) > 0; }

// A value set through setValue() wins over the markup, even when it is empty. Failing that, a
// textarea gives its text, and a checkbox or radio button without a value attribute gives "on".
std::string DOMNode::value() const {
    if (value_) return *value_;
    if (tag_ == "textarea") return innerText();
    if (tag_ == "input" && (attribute("type") == "checkbox" || attribute("type") == "radio"))
        return attribute("value").value_or("on");
    return attribute("value").value_or("");
}

// The value attribute is left alone, so serialize() goes on writing the one from the markup.
void DOMNode::setValue(const std::string& value) { value_ = value; }

std::optional<ns::Value> DOMNode::property(const std::string& name) const {
    if (!isElement()) return std::nullopt;
    if (kBooleanProperties.count(name)) {
        if (name == "checked" && tag_ != "input") return std::nullopt;
        // Presence alone counts: disabled="" and disabled="false" both read as true.
        return ns::Value(attribute(name).has_value());
    }
    // A missing attribute reads as an empty string, keeping nullopt for properties the element
    // doesn't have.
    for (const auto& [script, attr] : kTextProperties)
        if (script == name) return ns::Value(attribute(attr).value_or(""));
    if (name == "value") return hasValue() ? std::optional<ns::Value>(ns::Value(value())) : std::nullopt;
    if (name == "src")
        return hasSrc() ? std::optional<ns::Value>(ns::Value(attribute("src").value_or(""))) : std::nullopt;
    if (name == "innerText") return ns::Value(innerText());
    if (name == "innerHTML") return ns::Value(innerHTML());
    if (name == "outerHTML") return ns::Value(outerHTML());
    if (name == "tagName") return ns::Value(lower(tag_));
    return std::nullopt;
}

bool DOMNode::setProperty(const std::string& name, const ns::Value& value) {
    if (!isElement()) return false;
    // Null becomes empty text, and other values that aren't strings use their description. Being a
    // lambda, it does the conversion only in the branches that need it.
    auto text = [&] { return value.isString() ? value.stringValue() : value.isNull() ? "" : value.description(); };
    if (kBooleanProperties.count(name)) {
        if (name == "checked" && tag_ != "input") return false;
        // Any non-empty string switches the property on, so the string "false" does too, while ""
        // switches it off.
        const bool on = value.isString() ? !value.stringValue().empty() : value.boolValue();
        if (on)
            setAttribute(name, "");
        else
            removeAttribute(name);
        return true;
    }
    for (const auto& [script, attr] : kTextProperties)
        if (script == name) {
            setAttribute(attr, text());
            return true;
        }
    if (name == "value" && hasValue()) {
        setValue(text());
        return true;
    }
    if (name == "src" && hasSrc()) {
        setAttribute("src", text());
        return true;
    }
    if (name == "innerText") {
        setInnerText(text());
        return true;
    }
    if (name == "innerHTML") {
        setInnerHTML(text());
        return true;
    }
    return false;
}

std::vector<DOMNode::Ptr> parseHTMLFragment(const std::string& html) {
    // The leading <body> puts the parser in the body from the start. Without it, a fragment
    // beginning with <style> or <title> would have that element placed in the head, and the search
    // below would miss it.
    auto root = parseDocument("<body>" + html);
    DOMNode::Ptr body;
    visitElements(root, [&](const DOMNode::Ptr& e) {
        if (!body && e->tagName() == "body") body = e;
        return !body;
    });
    if (!body) return {};
    // The copy has to be taken before the body lets go of its children: it keeps them alive, and
    // they are returned without a parent, ready for appendChild().
    std::vector<DOMNode::Ptr> nodes = body->children();
    body->removeAllChildren();
    return nodes;
}

std::shared_ptr<DOMDocument> DOMDocument::parse(const std::string& html) {
    auto document = std::make_shared<DOMDocument>();
    document->root_ = parseDocument(html);
    return document;
}

DOMNode::Ptr DOMDocument::body() const {
    auto all = getElementsByTagName("body");
    return all.empty() ? nullptr : all.front();
}

DOMNode::Ptr DOMDocument::getElementById(const std::string& id) const {
    DOMNode::Ptr found;
    visitElements(root_, [&](const DOMNode::Ptr& e) {
        // An element without an id never matches, not even an empty id, because an empty optional
        // differs from every string. After the first match the visitor returns false, so no
        // further subtree is entered.
        if (!found && e->attribute("id") == id) found = e;
        return !found;
    });
    return found;
}

std::vector<DOMNode::Ptr> DOMDocument::getElementsByTagName(const std::string& name) const {
    std::vector<DOMNode::Ptr> out;
    const std::string key = lower(name);
    visitElements(root_, [&](const DOMNode::Ptr& e) {
        if (key == "*" || e->tagName() == key) out.push_back(e);
        return true;
    });
    return out;
}

// Relies on "*" listing elements in the order html() numbered them, so the index holds only while
// the tree's elements are unchanged since that call. A negative index or one past the end gives
// null.
DOMNode::Ptr DOMDocument::elementAtIndex(int index) const {
    auto all = getElementsByTagName("*");
    return index >= 0 && size_t(index) < all.size() ? all[size_t(index)] : nullptr;
}

std::string DOMDocument::title() const {
    auto titles = getElementsByTagName("title");
    return titles.empty() ? "" : titles.front()->innerText();
}

std::string DOMDocument::html(const std::string& marker) const {
    // The doctype is fixed, whatever the page declared, because parsing keeps only the tree from
    // the root element down.
    std::string out = "<!DOCTYPE html>";
    int counter = 0;
    if (root_) root_->serialize(out, marker, &counter);
    return out;
}

}  // namespace webkit
