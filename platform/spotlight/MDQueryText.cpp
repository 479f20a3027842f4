/*
 * Reads a query text into a tree of And, Or, Not, comparison and constant nodes, then tests that
 * tree against one item's values. The reader is a recursive descent over the text with a single
 * position, and the first failure it meets becomes the reported reason. Text in comparisons is
 * folded (case, diacritics) once while reading, and each value is folded with the same flags when
 * compared, so both sides must go through foldedText. Evaluation walks the tree down to single
 * comparisons, which fetch the attribute's value and hand text to the wildcard matcher. "!=" is
 * computed as equality and negated once, at the level of the whole attribute.
 */
#include "platform/spotlight/MDQueryText.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cctype>
#include <charconv>

namespace spotlight {

namespace {

// Nesting deeper than this is refused: the reader and the evaluation recurse.
constexpr int kMaxDepth = 200;

bool isNameStart(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }
bool isNameChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':' || ch == '.'; }

// One Reader reads one text once, since pos_ and error_ are not reset. The methods go from the
// loosest binding to the tightest: orExpression, andExpression, unary, comparison. Each answers
// null after recording a reason with fail, and the null is passed straight up.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Success needs the whole text consumed: "a == 1 b" reads a good comparison and is still
    // refused at "b". The error string is written only on failure, and may be null.
    QueryNodeRef read(std::string* error) {
        auto node = orExpression(0);
        skipBlanks();
        if (node && pos_ != text_.size()) fail("unexpected text");
        if (!error_.empty()) {
            if (error) *error = "at " + std::to_string(errorAt_) + ": " + error_;
            return nullptr;
        }
        return node;
    }

private:
    // Only the first reason is kept, so a general complaint made on the way out cannot replace the
    // precise one. The offset is wherever pos_ stands at the call, which is why callers place pos_
    // before failing.
    void fail(const std::string& reason) {
        if (!error_.empty()) return;
        error_ = reason;
        errorAt_ = pos_;
    }
    void skipBlanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Blanks are skipped even when the token is not there, so after a false answer pos_ may have
    // moved, but only over blanks.
    bool take(std::string_view token) {
        skipBlanks();
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }

    // A lone child is returned as it is, so "((a == 1))" yields just the comparison node and And
    // and Or nodes have at least two children.
    QueryNodeRef joined(QueryNode::Kind kind, std::vector<QueryNodeRef> children) {
        if (children.size() == 1) return children.front();
        auto node = std::make_shared<QueryNode>();
        node->kind = kind;
        node->children = std::move(children);
        return node;
    }

    // Since each part is a whole andExpression, "a == 1 || b == 2 && c == 3" becomes Or(a, And(b,
    // c)). A chain of any length makes one wide node and does not add to the depth.
    QueryNodeRef orExpression(int depth) {
        std::vector<QueryNodeRef> parts;
        do {
            auto part = andExpression(depth);
            if (!part) return nullptr;
            parts.push_back(std::move(part));
        } while (take("||"));
        return joined(QueryNode::Kind::Or, std::move(parts));
    }

    QueryNodeRef andExpression(int depth) {
        std::vector<QueryNodeRef> parts;
        do {
            auto part = unary(depth);
            if (!part) return nullptr;
            parts.push_back(std::move(part));
        } while (take("&&"));
        return joined(QueryNode::Kind::And, std::move(parts));
    }

    // Depth grows with each "!" and each parenthesis: 200 nested parentheses are read, the 201st
    // is refused.
    QueryNodeRef unary(int depth) {
        if (depth > kMaxDepth) {
            fail("nested too deeply");
            return nullptr;
        }
        skipBlanks();
        // "!" negates just the next unary, and that includes its whole comparison: "!a == 1 && b
        // == 2" is And(Not(a == 1), b == 2). The "!=" test keeps an operator from being taken for
        // a negation.
        if (pos_ < text_.size() && text_[pos_] == '!' && text_.substr(pos_, 2) != "!=") {
            ++pos_;
            auto inner = unary(depth + 1);
            if (!inner) return nullptr;
            auto node = std::make_shared<QueryNode>();
            node->kind = QueryNode::Kind::Not;
            node->children.push_back(std::move(inner));
            return node;
        }
        if (take("(")) {
            auto inner = orExpression(depth + 1);
            if (!inner) return nullptr;
            if (!take(")")) {
                fail("\")\" expected");
                return nullptr;
            }
            return inner;
        }
        return comparison();
    }

    std::optional<std::string> attributeName() {
        skipBlanks();
        // Both "**" and a single "*" give the name "**", which compare() treats as any text of the
        // item. The longer form has to be tried first, or its second star would be left over where
        // an operator is due.
        if (text_.substr(pos_, 2) == "**") {
            pos_ += 2;
            return "**";
        }
        if (pos_ < text_.size() && text_[pos_] == '*') {
            ++pos_;
            return "**";
        }
        if (pos_ >= text_.size() || !isNameStart(text_[pos_])) return std::nullopt;
        const size_t start = pos_;
        while (pos_ < text_.size() && isNameChar(text_[pos_])) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    std::optional<QueryNode::Op> op() {
        skipBlanks();
        // Longer tokens stand before their prefixes: with "<" tried before "<=", the text "a <= 5"
        // would leave "=" where the value should begin.
        static const std::pair<std::string_view, QueryNode::Op> kOps[] = {
            {"==", QueryNode::Op::Equal},        {"!=", QueryNode::Op::NotEqual}, {"<=", QueryNode::Op::LessEqual},
            {">=", QueryNode::Op::GreaterEqual}, {"=", QueryNode::Op::Equal},     {"<", QueryNode::Op::Less},
            {">", QueryNode::Op::Greater},
        };
        for (const auto& [token, value] : kOps)
            if (take(token)) return value;
        return std::nullopt;
    }

    // Called with pos_ on the opening quote. The pieces are the stretches between wildcards, so n
    // unescaped stars give n + 1 pieces, some perhaps empty: 'a*b' gives {a, b}, '*' gives two
    // empty pieces and '' gives one.
    std::optional<TextPattern> quoted() {
        const char quote = text_[pos_++];
        TextPattern pattern;
        pattern.pieces.emplace_back();
        for (;;) {
            if (pos_ >= text_.size()) {
                fail("the quoted text does not end");
                return std::nullopt;
            }
            const char ch = text_[pos_++];
            if (ch == quote) break;
            if (ch == '\\') {
                if (pos_ >= text_.size()) {
                    fail("the quoted text does not end");
                    return std::nullopt;
                }
                // An escaped character goes into the piece as itself, which is how a literal star
                // or the quote character is written.
                pattern.pieces.back() += text_[pos_++];
            } else if (ch == '*') {
                pattern.pieces.emplace_back();
            } else {
                pattern.pieces.back() += ch;
            }
        }
        // Modifiers must follow the closing quote with no blank between, in any order. pos_ is
        // still on an unknown letter when it fails, so the error points at that letter.
        while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
            switch (text_[pos_]) {
                case 'c':
                    pattern.caseless = true;
                    break;
                case 'd':
                    pattern.diacriticless = true;
                    break;
                case 'w':
                    pattern.wordBased = true;
                    break;
                default:
                    fail(std::string("unknown modifier \"") + text_[pos_] + "\"");
                    return std::nullopt;
            }
            ++pos_;
        }
        return pattern;
    }

    std::optional<double> numberValue() {
        const size_t start = pos_;
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
        // A sign inside the number is taken only right after an exponent letter, so "1e-5" is read
        // whole while "1-5" stops before the "-".
        while (pos_ < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' || text_[pos_] == 'e' ||
                text_[pos_] == 'E' ||
                ((text_[pos_] == '-' || text_[pos_] == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))))
            ++pos_;
        double value = 0;
        // from_chars does not accept a leading "+", so it is stepped over here.
        const char* first = text_.data() + start + (start < text_.size() && text_[start] == '+' ? 1 : 0);
        auto [end, ec] = std::from_chars(first, text_.data() + pos_, value);
        // The conversion must use up everything scanned: for "1.2.3" it stops after "1.2", and the
        // whole is refused. pos_ goes back first so that the error points at the start of the
        // number.
        if (pos_ == start || ec != std::errc() || end != text_.data() + pos_) {
            pos_ = start;
            fail("a quoted text or a number expected");
            return std::nullopt;
        }
        return value;
    }

    QueryNodeRef comparison() {
        skipBlanks();
        const size_t start = pos_;
        auto name = attributeName();
        if (!name) {
            fail("an attribute name expected");
            return nullptr;
        }
        auto node = std::make_shared<QueryNode>();
        // "true" and "false" are constants unless an operator character follows: "true && a == 1"
        // starts with a constant, while "true == 1" compares an attribute named "true".
        if (*name == "true" || *name == "false") {
            const size_t after = pos_;
            skipBlanks();
            const bool followedByOp =
                pos_ < text_.size() && std::string_view("=!<>").find(text_[pos_]) != std::string_view::npos;
            pos_ = after;
            if (!followedByOp) {
                node->kind = QueryNode::Kind::Constant;
                node->constant = *name == "true";
                return node;
            }
        }
        auto which = op();
        if (!which) {
            fail("an operator expected after \"" + std::string(text_.substr(start, pos_ - start)) + "\"");
            return nullptr;
        }
        node->kind = QueryNode::Kind::Compare;
        node->attribute = *name;
        node->op = *which;
        skipBlanks();
        if (pos_ < text_.size() && (text_[pos_] == '\'' || text_[pos_] == '"')) {
            node->text = quoted();
            if (!node->text) return nullptr;
            auto& p = *node->text;
            // Folding the pieces here spares doing it for every item. Wildcards are already split
            // out, so folding cannot touch them.
            for (auto& piece : p.pieces) piece = foldedText(piece, p.caseless, p.diacriticless);
        } else {
            node->number = numberValue();
            if (!node->number) return nullptr;
        }
        return node;
    }

    // A view of the caller's text, which must outlive the Reader; the nodes hold their own copies
    // of names and pieces.
    std::string_view text_;
    // Never passes text_.size(), which the substr calls rely on: substr throws for a start beyond
    // the end.
    size_t pos_ = 0;
    std::string error_;
    size_t errorAt_ = 0;
};

// Every byte of a multi-byte UTF-8 character counts as part of a word, so 'caf'w does not match
// "café": the byte after "caf" is 0x80 or above.
bool isWordByte(unsigned char ch) { return std::isalnum(ch) || ch >= 0x80; }
bool isWordStart(std::string_view text, size_t i) { return i == 0 || !isWordByte(text[i - 1]); }
bool isWordEnd(std::string_view text, size_t j) { return j == text.size() || !isWordByte(text[j]); }

// The pieces from the second on, from `pos`, the match ending where `endOK` allows.
bool restMatches(const TextPattern& p, std::string_view text, size_t pos) {
    const auto& pieces = p.pieces;
    const size_t last = pieces.size() - 1;
    // A single piece means no wildcard: the match must end right here, at a word end or at the end
    // of the text.
    if (last == 0) return p.wordBased ? isWordEnd(text, pos) : pos == text.size();
    for (size_t k = 1; k < last; ++k) {
        // Taking the earliest place for each middle piece leaves the most text for those after it,
        // so no other placement needs trying.
        const size_t at = pieces[k].empty() ? pos : text.find(pieces[k], pos);
        if (at == std::string_view::npos) return false;
        pos = at + pieces[k].size();
    }
    const std::string& tail = pieces[last];
    if (tail.empty()) return true;  // a trailing wildcard reaches the end, which ends a word
    // The length check keeps the tail from overlapping what is already matched: 'ab*ba' against
    // "aba" has pos 2 and needs 4 bytes, so it fails although the text ends in "ba".
    if (!p.wordBased) return text.size() >= pos + tail.size() && text.substr(text.size() - tail.size()) == tail;
    // The first occurrence may stop inside a word, so later ones are tried: for 'in*at'w in "in
    // ate at", the "at" of "ate" is passed over and the last one matches.
    for (size_t at = text.find(tail, pos); at != std::string_view::npos; at = text.find(tail, at + 1))
        if (isWordEnd(text, at + tail.size())) return true;
    return false;
}

// i must be at most text.size(), since substr throws beyond it; patternMatches passes 0 or a found
// position.
bool startsAt(const TextPattern& p, std::string_view text, size_t i) {
    const std::string& head = p.pieces.front();
    if (text.substr(i, head.size()) != head) return false;
    return restMatches(p, text, i + head.size());
}

int compareNumbers(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

// Equal and NotEqual both fall to the default and mean equality here, because compare() does the
// negation.
bool opHolds(QueryNode::Op op, int order) {
    switch (op) {
        case QueryNode::Op::Less:
            return order < 0;
        case QueryNode::Op::Greater:
            return order > 0;
        case QueryNode::Op::LessEqual:
            return order <= 0;
        case QueryNode::Op::GreaterEqual:
            return order >= 0;
        default:
            return order == 0;
    }
}

// One value (not an array) against the comparison, "!=" aside.
bool scalarMatches(const QueryNode& node, const ns::Value& value) {
    if (node.number) {
        if (value.isNumber()) return opHolds(node.op, compareNumbers(value.doubleValue(), *node.number));
        if (value.isString()) {
            double read = 0;
            const std::string& s = value.asString();
            auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), read);
            // A string counts as a number only when all of it reads as one: "12" equals 12, "12px"
            // matches no numeric comparison, and so "!= 12" holds for it.
            if (ec != std::errc() || end != s.data() + s.size()) return false;
            return opHolds(node.op, compareNumbers(read, *node.number));
        }
        return false;
    }
    const TextPattern& p = *node.text;
    // A text compared as it stands is read in place.
    std::string kept;
    std::string_view text = value.isString() ? std::string_view(value.asString()) : (kept = value.stringValue());
    if (p.caseless || p.diacriticless) {
        // The folded copy is complete before it replaces kept, which text may be viewing at that
        // moment; text must then be set to the new contents.
        kept = foldedText(text, p.caseless, p.diacriticless);
        text = kept;
    }
    if (node.op == QueryNode::Op::Equal || node.op == QueryNode::Op::NotEqual) return patternMatches(p, text);
    // For the ordering operators a star is an ordinary character, so the pieces are joined again
    // and compared byte by byte; the word modifier plays no part.
    std::string literal;
    for (size_t i = 0; i < p.pieces.size(); ++i) literal += (i ? "*" : "") + p.pieces[i];
    return opHolds(node.op, text.compare(literal));
}

// An array matches when one of its elements does; arrays inside it are passed over. With the
// negation in compare(), "!= 'a'" on the array {a, b} is therefore false, as one element equals
// it.
bool valueMatches(const QueryNode& node, const ns::Value& value) {
    if (value.isArray()) {
        for (const auto& element : value.asArray())
            if (!element.isArray() && valueMatches(node, element)) return true;
        return false;
    }
    // These kinds match no comparison, so a missing attribute fails "==" and satisfies "!=".
    if (value.isNull() || value.isDictionary() || value.isData() || value.isObject()) return false;
    return scalarMatches(node, value);
}

bool compare(const QueryNode& node, const ItemValues& item) {
    const bool negated = node.op == QueryNode::Op::NotEqual;
    bool found = false;
    if (node.attribute == "**") {
        // A number is never looked for in the item's texts: the comparison is false, or true for
        // "!=".
        if (!node.text) return negated;
        const TextPattern& p = *node.text;
        found = item.anyText && item.anyText([&](std::string_view t) {
            return patternMatches(p, foldedText(t, p.caseless, p.diacriticless));
        });
    } else if (item.textContent && node.attribute == "kMDItemTextContent") {
        // Text equality is tested on the content directly, without first building a Value from a
        // possibly long text. Empty content matches no pattern here, not even '*'.
        found =
            !item.textContent->empty() && node.text &&
            (node.op == QueryNode::Op::Equal || node.op == QueryNode::Op::NotEqual) &&
            patternMatches(*node.text, foldedText(*item.textContent, node.text->caseless, node.text->diacriticless));
        if (!found && item.value &&
            !(node.text && (node.op == QueryNode::Op::Equal || node.op == QueryNode::Op::NotEqual)))
            found = valueMatches(node, ns::Value(std::string(*item.textContent)));
    } else if (item.find) {
        // find is preferred over value when both are set; a null pointer from it means the item
        // lacks the attribute.
        const ns::Value* value = item.find(node.attribute);
        found = value && valueMatches(node, *value);
    } else {
        found = item.value && valueMatches(node, item.value(node.attribute));
    }
    return negated ? !found : found;
}

// Children are tried left to right and the first that decides ends the walk: in "a == 1 && ** ==
// 'x*'" the item's texts are not asked for when a differs from 1.
bool evaluate(const QueryNode& node, const ItemValues& item) {
    switch (node.kind) {
        case QueryNode::Kind::And:
            for (const auto& child : node.children)
                if (!evaluate(*child, item)) return false;
            return true;
        case QueryNode::Kind::Or:
            for (const auto& child : node.children)
                if (evaluate(*child, item)) return true;
            return false;
        case QueryNode::Kind::Not:
            // unary() gives a Not node exactly one child, which front() depends on.
            return !evaluate(*node.children.front(), item);
        case QueryNode::Kind::Compare:
            return compare(node, item);
        case QueryNode::Kind::Constant:
            return node.constant;
    }
    return false;
}

// Names come in the order they first appear in the text, each once. "**" is listed like a name
// when the query uses it; constants add nothing.
void collectAttributes(const QueryNode& node, std::vector<std::string>& out) {
    if (node.kind == QueryNode::Kind::Compare && std::find(out.begin(), out.end(), node.attribute) == out.end())
        out.push_back(node.attribute);
    for (const auto& child : node.children) collectAttributes(*child, out);
}

bool isPlainASCII(std::string_view text) {
    for (unsigned char ch : text)
        if (ch >= 0x80) return false;
    return true;
}

}  // namespace

QueryNodeRef parseQueryText(std::string_view text, std::string* error) { return Reader(text).read(error); }

std::vector<std::string> attributesOfQuery(const QueryNodeRef& query) {
    std::vector<std::string> out;
    if (query) collectAttributes(*query, out);
    return out;
}

// A null query, as a failed parse gives, matches no item.
bool evaluateQuery(const QueryNodeRef& query, const ItemValues& item) { return query && evaluate(*query, item); }

// Results are meant for comparison with text folded under the same flags, not for display: with
// diacriticless the text stays decomposed. A failure in any conversion gives back the original
// text, with none of the folding applied.
std::string foldedText(std::string_view text, bool caseless, bool diacriticless) {
    if (!caseless && !diacriticless) return std::string(text);
    // ASCII has no diacritics to drop and lowercases byte by byte, so the round trip through
    // UTF-16 is skipped.
    if (isPlainASCII(text)) {
        std::string out(text);
        if (caseless)
            for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 needs no more units than UTF-8 has bytes (a four-byte character becomes two units),
    // with one more for the terminator.
    std::u16string units(text.size() + 1, u'\0');
    int32_t length = 0;
    u_strFromUTF8Lenient(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    units.resize(static_cast<size_t>(length));
    if (diacriticless) {
        const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
        // Decomposing lengthens text, so the buffer is larger than the input. If it were still too
        // small, ICU would report an error status and the text would come back unfolded.
        std::u16string decomposed(units.size() * 4 + 8, u'\0');
        const int32_t n = unorm2_normalize(nfd, units.data(), static_cast<int32_t>(units.size()), decomposed.data(),
                                           static_cast<int32_t>(decomposed.size()), &status);
        if (U_FAILURE(status)) return std::string(text);
        decomposed.resize(static_cast<size_t>(n));
        std::u16string kept;
        for (size_t i = 0; i < decomposed.size();) {
            UChar32 cp = 0;
            U16_NEXT(decomposed.data(), i, decomposed.size(), cp);
            // After decomposition "é" is "e" followed by a combining acute accent, and dropping
            // the accent leaves "e". A letter with no decomposition, such as "ø", stays as it is.
            if (u_charType(cp) == U_NON_SPACING_MARK) continue;
            if (U_IS_BMP(cp)) {
                kept += static_cast<char16_t>(cp);
            } else {
                kept += static_cast<char16_t>(U16_LEAD(cp));
                kept += static_cast<char16_t>(U16_TRAIL(cp));
            }
        }
        units.swap(kept);
    }
    if (caseless) {
        // Lowercasing can lengthen text too: "İ" may become "i" plus a combining dot.
        std::u16string lower(units.size() * 3 + 8, u'\0');
        const int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), units.data(),
                                       static_cast<int32_t>(units.size()), "", &status);
        if (U_FAILURE(status)) return std::string(text);
        lower.resize(static_cast<size_t>(n));
        units.swap(lower);
    }
    // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
    // units.
    std::string out(units.size() * 3 + 1, '\0');
    int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, units.data(),
                static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(written));
    return out;
}

// Expects text already folded with the pattern's flags. Without wordBased the pattern must cover
// the whole text: 'abc' matches only "abc", while '*abc*' has the pieces {"", abc, ""} and matches
// wherever "abc" occurs.
bool patternMatches(const TextPattern& p, std::string_view text) {
    if (p.pieces.empty()) return false;
    if (!p.wordBased) return startsAt(p, text, 0);
    // A leading wildcard can cover everything before the next piece, so a start at 0 stands for
    // every start.
    if (p.pieces.front().empty()) return startsAt(p, text, 0);
    // Each occurrence of the first piece is tried until one begins and ends at word boundaries:
    // 'in'w passes over the "in" of "login in" and matches the last word.
    for (size_t i = text.find(p.pieces.front()); i != std::string_view::npos; i = text.find(p.pieces.front(), i + 1))
        if (isWordStart(text, i) && startsAt(p, text, i)) return true;
    return false;
}

}  // namespace spotlight
