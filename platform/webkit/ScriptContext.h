#pragma once
// A page's script context (its window script object). There is no general script engine: a page's
// `<script>` blocks and `on…` attributes may only call methods of the native objects published
// under a name, as `name.method(literal, …)` statements, where a literal is true, false, null, a
// number or quoted text. Any other text is refused whole (nothing of it runs) and logged.
//
// A native object answers only the methods it lists (its allow-list); a call of anything else is
// refused and logged as well.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace webkit {

// An object the page's script may call. Arguments arrive as literals; the answer is ignored by
// statements but read by native callers.
class WebScriptObject {
public:
    virtual ~WebScriptObject() = default;
    // The method's answer, or nullopt when the object has no script method of that name (or the
    // arguments do not fit it).
    virtual std::optional<ns::Value> callWebScriptMethod(const std::string& name,
                                                         const std::vector<ns::Value>& args) = 0;
};

struct ScriptCall {
    std::string object;
    std::string method;
    std::vector<ns::Value> arguments;
};

// Refusals go to the system log under subsystem "com.apple.WebKit", category "script".

// Reads script text as calls; nullopt with *why at the first thing that is not a call of literals.
// Comments (// and /* */) and empty statements are skipped.
std::optional<std::vector<ScriptCall>> readScriptCalls(std::string_view text, std::string* why = nullptr);

// Reads one literal (true, false, null, a number, '…' or "…" text with backslash escapes);
// nullopt for anything else, including a bare word.
std::optional<ns::Value> readScriptLiteral(std::string_view text);

class ScriptContext {
public:
    // Publishes an object under the name; a null object removes the name.
    void setValue(const std::string& name, std::shared_ptr<WebScriptObject> object);
    std::shared_ptr<WebScriptObject> valueForName(const std::string& name) const;
    std::vector<std::string> names() const;
    void clear() { objects_.clear(); }

    // Runs the script text's calls in order; false (and a log line) when the text is refused or a
    // call reaches no method. Text that names an object not published runs nothing of itself. `source` names the text in the log ("script", "onclick").
    bool evaluate(std::string_view text, const std::string& source = "script");
    // One call of a published object; nullopt (logged) when it reaches nothing.
    std::optional<ns::Value> call(const ScriptCall& call);

private:
    std::map<std::string, std::shared_ptr<WebScriptObject>> objects_;
};

}  // namespace webkit
