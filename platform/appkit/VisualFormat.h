#pragma once
// Constraints written as a picture of a row or column of views, the visual format:
//
//   "H:|-20-[label(>=50)]-[field(==label@750)]-(-1)-[button(28)]-(0@999)-|"
//   "V:|-0-[strip(==stripHeight)]-0-[body(>=100)]-0-|"
//
//   orientation  "H:" (the default) or "V:"
//   "|"          the views' superview, at the start or the end only
//   "[name]"     a view from the views table; "[name(predicates)]" also constrains its size
//   connection   "-" standard spacing (8 between views, 20 to the superview), "-n-" or
//                "-(predicates)-" that spacing, nothing between two views or a view and "|": 0
//   predicate    [==|<=|>=] (number | metric | view name, sizes only) [@priority]; several in
//                parentheses, separated by commas; a negative number only within parentheses
//
// The constraints come out in the order the format names them, not active: a spacing makes
// "later.leading REL earlier.trailing + spacing" (top/bottom vertically; the superview's leading
// edge or trailing edge standing in at the ends), a size "view.width REL constant" or
// "view.width REL other.width". A format that does not parse, names an unknown view or metric,
// or puts "|" next to a view without a superview is an error naming the format and the position
// (0-based), and makes no constraint.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/appkit/LayoutConstraint.h"

namespace appkit {

using VisualFormatViews = std::map<std::string, std::shared_ptr<View>>;
using VisualFormatMetrics = std::map<std::string, double>;

struct VisualFormatResult {
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    std::string error;  // empty when the format was understood
    size_t errorPosition = 0;
    bool ok() const { return error.empty(); }
};

// Parses without throwing.
VisualFormatResult parseVisualFormat(const std::string& format, const VisualFormatMetrics& metrics,
                                     const VisualFormatViews& views);

class VisualFormatError : public std::invalid_argument {
public:
    VisualFormatError(const std::string& message, size_t position)
        : std::invalid_argument(message), position_(position) {}
    size_t position() const { return position_; }

private:
    size_t position_;
};

// The constraints of the format, as parseVisualFormat makes them; throws VisualFormatError.
std::vector<std::shared_ptr<LayoutConstraint>> constraintsWithVisualFormat(const std::string& format,
                                                                           const VisualFormatMetrics& metrics,
                                                                           const VisualFormatViews& views);

}  // namespace appkit
