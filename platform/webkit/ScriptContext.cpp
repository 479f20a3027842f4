#include "platform/webkit/ScriptContext.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/foundation/SystemLog.h"

namespace webkit {

namespace {

// Longer script text than any page of ours holds is refused rather than read.
constexpr size_t kMaxScriptBytes = 256 * 1024;
constexpr size_t kMaxArguments = 16;

void logRefusal(const std::string& message) { ns::SystemLog::log("com.apple.WebKit", "script", message); }

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool identChar(char c) { return identStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool atEnd() {
        skipSpace();
        return i_ >= s_.size();
    }
    // Skips white space and comments; false on an unterminated comment.
    bool skipSpace() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i_;
            } else if (s_.substr(i_, 2) == "//") {
                while (i_ < s_.size() && s_[i_] != '\n') ++i_;
            } else if (s_.substr(i_, 2) == "/*") {
                size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) {
                    i_ = s_.size();
                    return false;
                }
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }
    // Skips white space and comments; true when a line ended among them (a statement may end there).
    bool lineEndsAhead() {
        size_t from = i_;
        skipSpace();
        return s_.substr(from, i_ - from).find('\n') != std::string_view::npos;
    }
    bool take(char c) {
        skipSpace();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    std::optional<std::string> identifier() {
        skipSpace();
        if (i_ >= s_.size() || !identStart(s_[i_])) return std::nullopt;
        size_t start = i_;
        while (i_ < s_.size() && identChar(s_[i_])) ++i_;
        return std::string(s_.substr(start, i_ - start));
    }
    std::optional<ns::Value> literal() {
        skipSpace();
        if (i_ >= s_.size()) return std::nullopt;
        char c = s_[i_];
        if (c == '\'' || c == '"') return quoted(c);
        size_t start = i_;
        while (i_ < s_.size() && (identChar(s_[i_]) || s_[i_] == '.' || s_[i_] == '-' || s_[i_] == '+')) ++i_;
        return word(s_.substr(start, i_ - start));
    }
    size_t position() const { return i_; }

    static std::optional<ns::Value> word(std::string_view w) {
        if (w == "true") return ns::Value(true);
        if (w == "false") return ns::Value(false);
        if (w == "null") return ns::Value();
        return number(w);
    }

private:
    static std::optional<ns::Value> number(std::string_view w) {
        if (w.empty() || w.size() > 32) return std::nullopt;
        size_t j = (w[0] == '-' || w[0] == '+') ? 1 : 0;
        bool digits = false, dot = false;
        for (; j < w.size(); ++j) {
            if (std::isdigit(static_cast<unsigned char>(w[j])))
                digits = true;
            else if (w[j] == '.' && !dot)
                dot = true;
            else
                return std::nullopt;
        }
        if (!digits) return std::nullopt;
        const std::string text(w);
        if (!dot) {
            errno = 0;
            long long n = std::strtoll(text.c_str(), nullptr, 10);
            if (errno == 0) return ns::Value(n);
        }
        return ns::Value(std::strtod(text.c_str(), nullptr));
    }

    std::optional<ns::Value> quoted(char quote) {
        ++i_;
        std::string out;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == quote) return ns::Value(out);
            if (c == '\n') return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return std::nullopt;
            char e = s_[i_++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    out += e;  // \' \" \\ and any other character stand for themselves
            }
        }
        return std::nullopt;
    }

    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace

std::optional<ns::Value> readScriptLiteral(std::string_view text) {
    Reader reader(text);
    auto value = reader.literal();
    if (!value || !reader.atEnd()) return std::nullopt;
    return value;
}

std::optional<std::vector<ScriptCall>> readScriptCalls(std::string_view text, std::string* why) {
    auto fail = [&](const std::string& reason, size_t at) -> std::optional<std::vector<ScriptCall>> {
        if (why) *why = reason + " at " + std::to_string(at);
        return std::nullopt;
    };
    if (text.size() > kMaxScriptBytes) return fail("script too long", 0);
    Reader r(text);
    std::vector<ScriptCall> calls;
    while (true) {
        if (!r.skipSpace()) return fail("unterminated comment", r.position());
        if (r.atEnd()) break;
        if (r.take(';')) continue;
        ScriptCall call;
        auto object = r.identifier();
        if (!object) return fail("expected a name", r.position());
        if (!r.take('.')) return fail("expected a method call", r.position());
        auto method = r.identifier();
        if (!method) return fail("expected a method name", r.position());
        if (!r.take('(')) return fail("expected (", r.position());
        if (!r.take(')')) {
            do {
                if (call.arguments.size() >= kMaxArguments) return fail("too many arguments", r.position());
                auto value = r.literal();
                if (!value) return fail("expected a literal", r.position());
                call.arguments.push_back(std::move(*value));
            } while (r.take(','));
            if (!r.take(')')) return fail("expected )", r.position());
        }
        call.object = std::move(*object);
        call.method = std::move(*method);
        calls.push_back(std::move(call));
        if (r.lineEndsAhead() || r.take(';') || r.atEnd()) continue;
        return fail("expected ;", r.position());
    }
    return calls;
}

void ScriptContext::setValue(const std::string& name, std::shared_ptr<WebScriptObject> object) {
    if (object)
        objects_[name] = std::move(object);
    else
        objects_.erase(name);
}

std::shared_ptr<WebScriptObject> ScriptContext::valueForName(const std::string& name) const {
    auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second;
}

std::vector<std::string> ScriptContext::names() const {
    std::vector<std::string> out;
    for (const auto& [name, object] : objects_) out.push_back(name);
    return out;
}

std::optional<ns::Value> ScriptContext::call(const ScriptCall& call) {
    auto object = valueForName(call.object);
    if (!object) {
        logRefusal("refused call of " + call.object + "." + call.method + ": no object \"" + call.object + "\"");
        return std::nullopt;
    }
    // Copied first: a call may replace the object published under its name.
    auto answer = object->callWebScriptMethod(call.method, call.arguments);
    if (!answer) logRefusal("refused call of " + call.object + "." + call.method + ": no such method");
    return answer;
}

bool ScriptContext::evaluate(std::string_view text, const std::string& source) {
    std::string why;
    auto calls = readScriptCalls(text, &why);
    if (!calls) {
        logRefusal("refused " + source + " (" + why + "): " + std::string(text.substr(0, 200)));
        return false;
    }
    // A block naming an object the page does not have runs nothing of itself.
    for (const auto& c : *calls)
        if (!valueForName(c.object)) {
            logRefusal("refused " + source + ": no object \"" + c.object + "\" for " + c.object + "." + c.method);
            return false;
        }
    bool ok = true;
    for (const auto& c : *calls) ok = call(c).has_value() && ok;
    return ok;
}

}  // namespace webkit
