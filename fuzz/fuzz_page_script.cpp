// The page script reader and the "{w,h}" size reader: any bytes give calls or a refusal, calls
// written back as script text read back the same, and a size is finite.
#include "fuzz/FuzzSupport.h"
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webkit/ScriptContext.h"
#include "src/preferences/web/CVWebWindowController.h"

namespace {

std::string literal(const ns::Value& v) {
    if (v.isNull()) return "null";
    if (v.isBool()) return v.boolValue() ? "true" : "false";
    if (v.isInteger()) return std::to_string(v.integerValue());
    if (v.isReal()) return "0";  // reals are not compared: no exponent form to write them in
    std::string out = "'";
    for (char c : v.stringValue()) {
        if (c == '\'' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const appkit::Size parsed = CVSizeFromString(std::string(text));
    if (!std::isfinite(parsed.width) || !std::isfinite(parsed.height)) std::abort();
    (void)webkit::readScriptLiteral(text);
    auto calls = webkit::readScriptCalls(text);
    if (!calls) return 0;
    std::string written;
    for (const auto& call : *calls) {
        if (call.object.empty() || call.method.empty()) std::abort();
        written += call.object + "." + call.method + "(";
        for (size_t i = 0; i < call.arguments.size(); ++i) written += (i ? ", " : "") + literal(call.arguments[i]);
        written += ");\n";
    }
    auto again = webkit::readScriptCalls(written);
    if (!again || again->size() != calls->size()) std::abort();
    for (size_t i = 0; i < calls->size(); ++i) {
        const auto& a = (*calls)[i];
        const auto& b = (*again)[i];
        if (a.object != b.object || a.method != b.method || a.arguments.size() != b.arguments.size()) std::abort();
        for (size_t j = 0; j < a.arguments.size(); ++j)
            if (!a.arguments[j].isReal() && !(a.arguments[j] == b.arguments[j])) std::abort();
    }
    return 0;
}
