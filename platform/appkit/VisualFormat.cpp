/*
 * Reads a visual format string in one left-to-right pass and then turns what it read into layout
 * constraints. Parser::run fills two lists, the elements (views and "|") and the connections
 * between them, and build walks both to make the constraints. Nothing is built until the whole
 * string has been read, so a syntax error yields no constraints. Errors travel as a ParseFailure
 * exception up to parseVisualFormat, which turns it into a result with message and position;
 * constraintsWithVisualFormat throws that result as a VisualFormatError.
 */
#include "platform/appkit/VisualFormat.h"

#include <cctype>
#include <cstdlib>
#include <optional>

namespace appkit {

namespace {

constexpr double kStandardSpacingBetweenViews = 8;
constexpr double kStandardSpacingToSuperview = 20;

// Thrown inside the parser and caught in parseVisualFormat. The position is a 0-based offset into
// the format.
struct ParseFailure {
    std::string reason;
    size_t position;
};

// One condition on a size or a spacing. The defaults stand for what the format leaves out: "(50)"
// means equal to 50 at required priority.
struct Predicate {
    LayoutRelation relation = LayoutRelation::Equal;
    std::optional<double> constant;  // or:
    std::shared_ptr<View> view;      // sizes only: as wide (high) as this view
    float priority = LayoutPriorityRequired;
};

struct Element {
    std::shared_ptr<View> view;  // null: the superview "|"
    std::vector<Predicate> sizes;
    // Offset of the element's '[' or '|', kept because build may still have to report an error
    // after the reading is over.
    size_t position = 0;
};

// With no spacings, the flag separates the two short forms: "[a][b]" leaves it false and "[a]-[b]"
// sets it. The standard amount is chosen in build, where it is known whether a superview is
// involved.
struct Connection {
    std::vector<Predicate> spacings;  // empty: flush
    bool standard = false;
};

class Parser {
public:
    // The parser keeps references to its three arguments, so they must outlive it.
    Parser(const std::string& format, const VisualFormatMetrics& metrics, const VisualFormatViews& views)
        : s_(format), metrics_(metrics), views_(views) {}

    // Keeps the rule that connections_[i] joins elements_[i] and elements_[i + 1], so there is one
    // connection fewer than elements: "|-[a]-|" gives three elements and two connections. After an
    // opening '|' a view is required, which means a bar always has a view beside it;
    // superviewBeside depends on that.
    std::vector<std::shared_ptr<LayoutConstraint>> run() {
        bool vertical = false;
        if (s_.size() >= 2 && s_[1] == ':' && (s_[0] == 'H' || s_[0] == 'V')) {
            vertical = s_[0] == 'V';
            at_ = 2;
        }
        // With the three attributes chosen here, the rest of the parser is the same for rows and
        // columns.
        leading_ = vertical ? LayoutAttribute::Top : LayoutAttribute::Leading;
        trailing_ = vertical ? LayoutAttribute::Bottom : LayoutAttribute::Trailing;
        size_ = vertical ? LayoutAttribute::Height : LayoutAttribute::Width;

        if (peek() == '|') {
            elements_.push_back({nullptr, {}, at_++});
            connections_.push_back(connection());
        }
        elements_.push_back(view());
        while (!done()) {
            connections_.push_back(connection());
            if (peek() == '|') {
                elements_.push_back({nullptr, {}, at_++});
                if (!done()) fail("'|' may stand only at the start or the end");
                break;
            }
            elements_.push_back(view());
        }
        return build();
    }

private:
    bool done() const { return at_ >= s_.size(); }
    // Gives '\0' at the end of the format, which matches none of the characters looked for, so
    // callers need no separate end test.
    char peek() const { return done() ? '\0' : s_[at_]; }
    [[noreturn]] void fail(std::string reason) const { throw ParseFailure{std::move(reason), at_}; }
    [[noreturn]] void failAt(std::string reason, size_t position) const {
        throw ParseFailure{std::move(reason), position};
    }
    void expect(char c, const char* what) {
        if (peek() != c) fail(std::string("expected '") + c + "' " + what);
        ++at_;
    }

    // The casts matter: the character functions have undefined behaviour for negative values,
    // which a plain char can hold.
    static bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    std::string name() {
        size_t start = at_;
        if (!nameStart(peek())) fail("expected a name");
        while (nameChar(peek())) ++at_;
        return s_.substr(start, at_ - start);
    }

    // Returns nothing, with the position put back before any sign, when no digit or dot follows;
    // the caller can then try a name at the same place. The run of digits and dots must be used up
    // by strtod, so "1.2.3" is an error at its first character rather than 1.2 with a rest.
    std::optional<double> number(bool allowSign) {
        size_t start = at_;
        if (allowSign && (peek() == '-' || peek() == '+')) ++at_;
        size_t digits = at_;
        while (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.') ++at_;
        if (at_ == digits) {
            at_ = start;
            return std::nullopt;
        }
        std::string text = s_.substr(start, at_ - start);
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (!end || *end != '\0') failAt("malformed number '" + text + "'", start);
        return value;
    }

    // The number is tried first, and there is no clash with metrics because a name cannot begin
    // with a digit.
    double metricOrNumber(bool allowSign) {
        size_t start = at_;
        if (auto n = number(allowSign)) return *n;
        if (!nameStart(peek())) fail("expected a number or a metric name");
        std::string metric = name();
        auto it = metrics_.find(metric);
        if (it == metrics_.end()) failAt("unknown metric '" + metric + "'", start);
        return it->second;
    }

    // relation? (number | metric | view) (@priority)?
    Predicate predicate(bool sizes) {
        Predicate p;
        // compare looks at no more than what is left of the string, so it simply fails to match
        // near the end. Without a relation the default, equal, stays.
        if (s_.compare(at_, 2, "==") == 0) {
            at_ += 2;
        } else if (s_.compare(at_, 2, "<=") == 0) {
            p.relation = LayoutRelation::LessThanOrEqual;
            at_ += 2;
        } else if (s_.compare(at_, 2, ">=") == 0) {
            p.relation = LayoutRelation::GreaterThanOrEqual;
            at_ += 2;
        }
        size_t start = at_;
        if (auto n = number(true)) {
            p.constant = *n;
        } else if (nameStart(peek())) {
            std::string word = name();
            // Metrics are searched before views, so a name found in both tables means the metric.
            // View names are looked up for sizes alone; in a spacing such a name is an error.
            if (auto m = metrics_.find(word); m != metrics_.end()) {
                p.constant = m->second;
            } else if (auto v = views_.find(word); sizes && v != views_.end()) {
                p.view = v->second;
            } else {
                failAt((sizes ? "unknown metric or view '" : "unknown metric '") + word + "'", start);
            }
        } else {
            fail("expected a number, a metric or a view name");
        }
        if (peek() == '@') {
            ++at_;
            // Remembered so that a priority out of range is reported at the value after '@', not
            // behind it.
            size_t priorityAt = at_;
            double priority = metricOrNumber(false);
            if (priority < 1 || priority > LayoutPriorityRequired) failAt("priority out of 1…1000", priorityAt);
            p.priority = static_cast<float>(priority);
        }
        return p;
    }

    // At least one predicate is required: for "()" predicate() fails at the closing parenthesis.
    std::vector<Predicate> predicateList(bool sizes) {
        expect('(', "to open the predicates");
        std::vector<Predicate> list{predicate(sizes)};
        while (peek() == ',') {
            ++at_;
            list.push_back(predicate(sizes));
        }
        expect(')', "to close the predicates");
        return list;
    }

    Element view() {
        size_t start = at_;
        expect('[', "to open a view");
        std::string viewName = name();
        auto it = views_.find(viewName);
        // The bracket's offset plus one points the error at the name itself. A name whose table
        // entry is null counts as unknown.
        if (it == views_.end() || !it->second) failAt("unknown view '" + viewName + "'", start + 1);
        Element e{it->second, {}, start};
        if (peek() == '(') e.sizes = predicateList(true);
        expect(']', "after the view");
        return e;
    }

    // Reads what stands between two elements. The flush form consumes nothing, the standard form
    // one hyphen, and a spacing both the hyphen before it and the one after it. The '[' or '|'
    // that follows is left for run().
    Connection connection() {
        Connection c;
        if (peek() != '-') {
            if (peek() != '[' && peek() != '|') fail("expected a view, a connection or '|'");
            return c;  // flush
        }
        ++at_;
        if (peek() == '[' || peek() == '|') {
            c.standard = true;
            return c;
        }
        if (peek() == '(') {
            c.spacings = predicateList(false);
        } else {
            Predicate p;
            // No sign is allowed here, since a bare '-' is the connection's own mark: "--1-"
            // fails, "-(-1)-" gives -1.
            p.constant = metricOrNumber(false);
            c.spacings.push_back(p);
        }
        expect('-', "after the spacing");
        return c;
    }

    // An opening bar looks at the view after it, a closing bar at the view before it. Each end is
    // resolved from its own neighbour: in "|[a][b]|" the first bar is a's superview and the last
    // is b's.
    std::shared_ptr<View> superviewBeside(size_t index) const {
        const Element& beside = elements_[index == 0 ? 1 : index - 1];
        auto superview = beside.view->superview();
        if (!superview) failAt("'|' stands next to a view without a superview", elements_[index].position);
        return superview;
    }

    // For each element its size constraints come first, then the spacing to the next element,
    // which gives the order of the format.
    std::vector<std::shared_ptr<LayoutConstraint>> build() const {
        std::vector<std::shared_ptr<LayoutConstraint>> out;
        auto add = [&](std::shared_ptr<LayoutConstraint> c, float priority) {
            c->setPriority(priority);
            out.push_back(std::move(c));
        };
        for (size_t i = 0; i < elements_.size(); ++i) {
            const Element& e = elements_[i];
            if (e.view)
                for (const Predicate& p : e.sizes) {
                    if (p.view)
                        add(LayoutConstraint::make(e.view, size_, p.relation, p.view, size_), p.priority);
                    else
                        add(LayoutConstraint::make(e.view, size_, p.relation, nullptr, LayoutAttribute::NotAnAttribute,
                                                   1, *p.constant),
                            p.priority);
                }
            if (i + 1 == elements_.size()) break;
            const Connection& c = connections_[i];
            const Element& next = elements_[i + 1];
            bool fromSuperview = !e.view, toSuperview = !next.view;
            auto earlier = fromSuperview ? superviewBeside(i) : e.view;
            auto later = toSuperview ? superviewBeside(i + 1) : next.view;
            // Between views the gap runs from a trailing edge to a leading edge. At the ends the
            // superview's edge on the same side is used: "|-20-[a]" gives a.leading =
            // superview.leading + 20, and "[a]-20-|" gives superview.trailing = a.trailing + 20.
            // The later item stands on the left each time, so positive spacings point inwards.
            LayoutAttribute earlierEdge = fromSuperview ? leading_ : trailing_;
            LayoutAttribute laterEdge = toSuperview ? trailing_ : leading_;
            std::vector<Predicate> spacings = c.spacings;
            // The short forms become a single equality at required priority, so the loop below
            // handles them like written spacings.
            if (spacings.empty()) {
                Predicate p;
                p.constant = !c.standard                      ? 0
                             : (fromSuperview || toSuperview) ? kStandardSpacingToSuperview
                                                              : kStandardSpacingBetweenViews;
                spacings.push_back(p);
            }
            for (const Predicate& p : spacings)
                add(LayoutConstraint::make(later, laterEdge, p.relation, earlier, earlierEdge, 1, *p.constant),
                    p.priority);
        }
        return out;
    }

    const std::string& s_;
    const VisualFormatMetrics& metrics_;
    const VisualFormatViews& views_;
    size_t at_ = 0;
    LayoutAttribute leading_ = LayoutAttribute::Leading, trailing_ = LayoutAttribute::Trailing,
                    size_ = LayoutAttribute::Width;
    std::vector<Element> elements_;
    std::vector<Connection> connections_;
};

}  // namespace

// ParseFailure is the one exception caught here; anything else, such as a failed allocation,
// passes through.
VisualFormatResult parseVisualFormat(const std::string& format, const VisualFormatMetrics& metrics,
                                     const VisualFormatViews& views) {
    VisualFormatResult result;
    try {
        result.constraints = Parser(format, metrics, views).run();
    } catch (const ParseFailure& failure) {
        result.constraints.clear();
        result.errorPosition = failure.position;
        result.error = "Unable to parse constraint format \"" + format + "\" at position " +
                       std::to_string(failure.position) + ": " + failure.reason;
    }
    return result;
}

std::vector<std::shared_ptr<LayoutConstraint>> constraintsWithVisualFormat(const std::string& format,
                                                                           const VisualFormatMetrics& metrics,
                                                                           const VisualFormatViews& views) {
    VisualFormatResult result = parseVisualFormat(format, metrics, views);
    if (!result.ok()) throw VisualFormatError(result.error, result.errorPosition);
    // The move is written out because a member of a local object is not moved by a plain return.
    return std::move(result.constraints);
}

}  // namespace appkit
