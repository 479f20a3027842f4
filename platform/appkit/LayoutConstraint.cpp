/*
 * Turns constraints between views into a linear programme for GLPK and writes the solution back as
 * frames. Constraints are built directly or through anchors, then activated, which hands them to a
 * view that holds them. The engine collects the active ones under a root, and a Model gives each
 * view involved four columns (x, y, width, height) and each relation a row. It then solves one
 * priority level after another. All solving happens in the root's top-down space, so layout
 * converts each box back into its superview's coordinates, flipped or not. Satisfaction checks and
 * descriptions work without the solver.
 */
#include "platform/appkit/LayoutConstraint.h"

#include <glpk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace appkit {

// ---- Constraints -------------------------------------------------------------------------------

std::shared_ptr<LayoutConstraint> LayoutConstraint::make(const std::shared_ptr<View>& first, LayoutAttribute a1,
                                                         LayoutRelation relation, const std::shared_ptr<View>& second,
                                                         LayoutAttribute a2, double multiplier, double constant) {
    auto c = std::make_shared<LayoutConstraint>();
    c->first_ = first;
    c->firstAttribute_ = a1;
    c->relation_ = relation;
    c->second_ = second;
    // Without a second view the attribute passed for it is dropped, so the relation compares the
    // first attribute with the constant alone.
    c->secondAttribute_ = second ? a2 : LayoutAttribute::NotAnAttribute;
    c->multiplier_ = multiplier;
    c->constant_ = constant;
    return c;
}

namespace {

// Climbs from the first view until it meets an ancestor of the second. With no second view the
// holder is the first view's superview, or the view itself when it has none. Two views in separate
// trees, or a null first view, give nullptr.
std::shared_ptr<View> commonAncestor(const std::shared_ptr<View>& a, const std::shared_ptr<View>& b) {
    if (!b) return a ? (a->superview() ? a->superview() : a) : nullptr;
    for (auto v = a; v; v = v->superview())
        if (b->isDescendantOf(v.get())) return v;
    return nullptr;
}

const char* attributeName(LayoutAttribute a) {
    switch (a) {
        case LayoutAttribute::Left:
            return "left";
        case LayoutAttribute::Right:
            return "right";
        case LayoutAttribute::Top:
            return "top";
        case LayoutAttribute::Bottom:
            return "bottom";
        case LayoutAttribute::Leading:
            return "leading";
        case LayoutAttribute::Trailing:
            return "trailing";
        case LayoutAttribute::Width:
            return "width";
        case LayoutAttribute::Height:
            return "height";
        case LayoutAttribute::CenterX:
            return "centerX";
        case LayoutAttribute::CenterY:
            return "centerY";
        case LayoutAttribute::LastBaseline:
            return "lastBaseline";
        case LayoutAttribute::FirstBaseline:
            return "firstBaseline";
        default:
            return "notAnAttribute";
    }
}

// Yields the class name and address, such as "Class:0x55d0", which keeps two views of the same
// class apart in a description.
std::string viewName(const View* v) {
    if (!v) return "nil";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(v));
    return objc::class_getName(objc::object_getClass(v)) + ":" + buffer;
}

// %g drops trailing zeros and keeps six significant digits: 16.0 prints as "16" and one third as
// "0.333333".
std::string constraintNumber(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

}  // namespace

// A call that doesn't change the state ends at once. Activation attaches the constraint to one
// holder, while deactivation tries the first view and every superview above it. The views may have
// moved in the tree since activation, so a holder worked out now need not be the one that was
// given the constraint.
void LayoutConstraint::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    auto holder = commonAncestor(firstItem(), secondItem());
    if (!holder) return;
    if (active)
        holder->addConstraint(shared_from_this());
    else
        for (auto v = firstItem(); v; v = v->superview()) v->removeConstraint(shared_from_this());
}

// Null entries are skipped. Unlike setActive, this doesn't test the flag first, so a constraint
// that is already active is passed to its holder again.
void LayoutConstraint::activateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) {
        if (!c) continue;
        auto holder = commonAncestor(c->firstItem(), c->secondItem());
        c->active_ = true;
        if (holder) holder->addConstraint(c);
    }
}

// Goes through setActive, so entries that are already inactive cost nothing and the others are
// removed along the first view's superviews.
void LayoutConstraint::deactivateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints)
        if (c) c->setActive(false);
}

// Builds the text from left to right. With a second view, a multiplier of 1 and a constant of 0
// are left out and a negative constant becomes a subtraction, as in "A.width == 0.5 * B.width +
// 8". Without one the constant is printed even when it is 0.
std::string LayoutConstraint::equationDescription() const {
    auto f = firstItem();
    // A tool tip, when set, serves as the view's name; otherwise class and address do. A view that
    // no longer exists shows as "nil".
    std::string name1 = f ? (f->toolTip().empty() ? viewName(f.get()) : f->toolTip()) : "nil";
    if (!identifier_.empty()) name1 = identifier_ + ": " + name1;
    std::string s = name1 + "." + attributeName(firstAttribute_);
    s += relation_ == LayoutRelation::Equal ? " == " : relation_ == LayoutRelation::LessThanOrEqual ? " <= " : " >= ";
    auto sv = secondItem();
    if (sv) {
        if (multiplier_ != 1) s += constraintNumber(multiplier_) + " * ";
        s += (sv->toolTip().empty() ? viewName(sv.get()) : sv->toolTip()) + "." + attributeName(secondAttribute_);
        if (constant_ > 0) s += " + " + constraintNumber(constant_);
        if (constant_ < 0) s += " - " + constraintNumber(-constant_);
    } else {
        s += constraintNumber(constant_);
    }
    if (priority_ < LayoutPriorityRequired) s += " @" + constraintNumber(priority_);
    return s;
}

// ---- Anchors -----------------------------------------------------------------------------------

std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToAnchor(const LayoutAnchor& o, double c) const {
    // The constraint comes back inactive, as from the other anchor methods; it has no effect on
    // layout until it is activated.
    return LayoutConstraint::make(view, attribute, LayoutRelation::Equal, o.view, o.attribute, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualToAnchor(const LayoutAnchor& o,
                                                                                     double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::GreaterThanOrEqual, o.view, o.attribute, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualToAnchor(const LayoutAnchor& o,
                                                                                  double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::LessThanOrEqual, o.view, o.attribute, 1, c);
}
// This overload needs both numbers. A call with a single number picks the one above, so 8 there
// means an offset of 8 points and not a factor of 8.
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToAnchor(const LayoutAnchor& o, double m,
                                                                        double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::Equal, o.view, o.attribute, m, c);
}
// Passing no second view makes the relation a plain bound on the attribute, which suits widths and
// heights.
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToConstant(double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::Equal, nullptr, LayoutAttribute::NotAnAttribute, 1,
                                  c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualToConstant(double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::GreaterThanOrEqual, nullptr,
                                  LayoutAttribute::NotAnAttribute, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualToConstant(double c) const {
    return LayoutConstraint::make(view, attribute, LayoutRelation::LessThanOrEqual, nullptr,
                                  LayoutAttribute::NotAnAttribute, 1, c);
}

// ---- The solver --------------------------------------------------------------------------------

namespace {

// Each view's rectangle in the root's space, y counting down from the root's top edge.
struct Box {
    double x, y, w, h;
};

// Measures the view as it stands now. In an unflipped root the distance from the top is the root's
// height minus the rectangle's upper edge: with height 100 and a rectangle from y 10 to 30, the
// top is 70.
Box currentBox(const View& v, const View& root) {
    Rect r = v.convertRectToView(v.bounds(), &root);
    double top = root.isFlipped() ? r.minY() : root.bounds().size.height - r.maxY();
    return {r.minX() - root.bounds().origin.x, top, r.size.width, r.size.height};
}

// A linear expression over solver columns. Factors added for the same column accumulate, so a
// constraint that names one column on both sides ends up with a single combined factor.
struct Term {
    std::map<int, double> coefficients;  // column → factor
    double constant = 0;
    void add(int column, double factor) { coefficients[column] += factor; }
};

struct Row {
    Term term;  // term REL 0
    LayoutRelation relation;
    float priority;
};

// Holds raw view pointers and column numbers taken from the tree at construction, so the views
// must stay alive and in place until the results have been used.
class Model {
public:
    // Constraints with an expired first view, or with a view outside the root, are left out. Views
    // that don't translate their masks join even when no constraint names them, because their
    // intrinsic sizes and current boxes still count.
    explicit Model(View& root, bool freeRootSize) : root_(root), freeRoot_(freeRootSize) {
        for (const auto& c : LayoutEngine::constraintsUnder(root)) {
            auto a = c->firstItem();
            auto b = c->secondItem();
            if (!a || !inside(*a) || (b && !inside(*b))) continue;
            involve(a.get());
            if (b) involve(b.get());
            constraints_.push_back(c);
        }
        collectUnmasked(root);
    }

    bool empty() const { return constraints_.empty() && views_.size() <= 1; }

    // Solves; answers the rectangles or nothing when the problem cannot be solved at all.
    std::optional<std::map<const View*, Box>> solve(float hardAbove, bool minimiseRoot) {
        // The first attempt keeps required rows hard. If it finds no solution, the second gives
        // them slacks as well, at the top priority level, and that includes the rows that pin the
        // root and the masked views.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool softRequired = attempt == 1;
            if (auto result = run(hardAbove, minimiseRoot, softRequired)) return result;
        }
        return std::nullopt;
    }

    const std::vector<const View*>& views() const { return order_; }

private:
    bool inside(const View& v) const { return v.isDescendantOf(&root_); }

    // Gives the view its columns after its superviews have theirs. The root therefore comes first
    // with columns 1 to 4, the next view has 5 to 8, and so on. The view must lie under the root,
    // since the recursion ends only there. The base is computed after the recursive call because
    // that call adds entries to views_.
    void involve(const View* v) {
        if (views_.count(v)) return;
        if (v != &root_) involve(v->superview().get());
        int base = static_cast<int>(views_.size()) * 4 + 1;  // GLPK columns count from 1
        views_[v] = base;
        order_.push_back(v);
    }

    void collectUnmasked(const View& v) {
        if (!v.translatesAutoresizingMaskIntoConstraints()) involve(&v);
        for (const auto& sub : v.subviews()) collectUnmasked(*sub);
    }

    int col(const View* v, int which) const { return views_.at(v) + which; }  // 0 x, 1 y, 2 w, 3 h

    // Expresses an attribute through the view's four columns. Leading and trailing count as left
    // and right. For a baseline the offset from the bottom goes into the constant: y 20, height 40
    // and offset 5 give 55. NotAnAttribute yields an empty term.
    Term attribute(const View* v, LayoutAttribute a) const {
        Term t;
        int x = col(v, 0), y = col(v, 1), w = col(v, 2), h = col(v, 3);
        switch (a) {
            case LayoutAttribute::Left:
            case LayoutAttribute::Leading:
                t.add(x, 1);
                break;
            case LayoutAttribute::Right:
            case LayoutAttribute::Trailing:
                t.add(x, 1), t.add(w, 1);
                break;
            case LayoutAttribute::Top:
                t.add(y, 1);
                break;
            case LayoutAttribute::Bottom:
                t.add(y, 1), t.add(h, 1);
                break;
            case LayoutAttribute::Width:
                t.add(w, 1);
                break;
            case LayoutAttribute::Height:
                t.add(h, 1);
                break;
            case LayoutAttribute::CenterX:
                t.add(x, 1), t.add(w, 0.5);
                break;
            case LayoutAttribute::CenterY:
                t.add(y, 1), t.add(h, 0.5);
                break;
            case LayoutAttribute::LastBaseline:
            case LayoutAttribute::FirstBaseline:
                t.add(y, 1), t.add(h, 1);
                t.constant = -v->lastBaselineOffsetFromBottom();
                break;
            default:
                break;
        }
        return t;
    }

    // Translates the whole problem into rows of the form "term REL 0", without any slacks yet.
    // Each priority above hardAbove is raised to required at the end, so the caller decides which
    // constraints may give way: with 510, a row at 750 becomes hard and one at 250 stays soft.
    std::vector<Row> rows(float hardAbove) const {
        std::vector<Row> out;
        auto fixed = [&](int column, double value) {
            Term t;
            t.add(column, 1);
            t.constant = -value;
            out.push_back({t, LayoutRelation::Equal, LayoutPriorityRequired});
        };
        for (const View* v : order_) {
            if (v == &root_) {
                fixed(col(v, 0), 0);
                fixed(col(v, 1), 0);
                // For a minimum size the root's width and height stay open so that they can be
                // minimised; its corner is pinned in both cases.
                if (!freeRoot_) {
                    fixed(col(v, 2), v->frame().size.width);
                    fixed(col(v, 3), v->frame().size.height);
                }
                continue;
            }
            if (v->translatesAutoresizingMaskIntoConstraints()) {
                // Kept where it is in its superview.
                const View* s = v->superview().get();
                // Only the offset from the superview is fixed, not the position in the root, so
                // the view travels along when the constraints move its superview. With the view at
                // 30 and the superview at 10, the row says x(v) − x(s) = 20. The superview has
                // columns because involve adds it first.
                Box sb = currentBox(*s, root_), vb = currentBox(*v, root_);
                for (int i = 0; i < 2; ++i) {
                    Term t;
                    t.add(col(v, i), 1);
                    t.add(col(s, i), -1);
                    t.constant = -(i == 0 ? vb.x - sb.x : vb.y - sb.y);
                    out.push_back({t, LayoutRelation::Equal, LayoutPriorityRequired});
                }
                fixed(col(v, 2), vb.w);
                fixed(col(v, 3), vb.h);
                continue;
            }
            // Each axis with an intrinsic size gives two opposing rows on the same term. For a
            // width of 80, w − 80 ≤ 0 carries the hugging priority and w − 80 ≥ 0 the compression
            // resistance, so the two directions can yield at different levels.
            Size intrinsic = v->intrinsicContentSize();
            for (int axis = 0; axis < 2; ++axis) {
                double value = axis == 0 ? intrinsic.width : intrinsic.height;
                if (value == ViewNoIntrinsicMetric) continue;
                auto o = axis == 0 ? LayoutOrientation::Horizontal : LayoutOrientation::Vertical;
                Term t;
                t.add(col(v, 2 + axis), 1);
                t.constant = -value;
                out.push_back({t, LayoutRelation::LessThanOrEqual, v->contentHuggingPriority(o)});
                out.push_back({t, LayoutRelation::GreaterThanOrEqual, v->contentCompressionResistancePriority(o)});
            }
        }
        // Moves everything to the left side: first − multiplier × second − constant. For
        // "A.trailing == B.leading - 10" this gives x(A) + w(A) − x(B) + 10 = 0. The second term's
        // own constant, such as a baseline offset, is scaled by the multiplier too.
        for (const auto& c : constraints_) {
            Term t = attribute(c->firstItem().get(), c->firstAttribute());
            if (auto b = c->secondItem()) {
                Term s = attribute(b.get(), c->secondAttribute());
                for (auto [column, f] : s.coefficients) t.add(column, -c->multiplier() * f);
                t.constant -= c->multiplier() * s.constant;
            }
            t.constant -= c->constant();
            out.push_back({t, c->relation(), c->priority()});
        }
        // A priority that the caller holds hard counts as required.
        for (auto& r : out)
            if (r.priority > hardAbove) r.priority = LayoutPriorityRequired;
        return out;
    }

    // Builds a fresh GLPK problem and solves it several times with changing objectives. Failures
    // only clear ok instead of returning, so the problem object is freed at the end on every path.
    std::optional<std::map<const View*, Box>> run(float hardAbove, bool minimiseRoot, bool softRequired) {
        std::vector<Row> all = rows(hardAbove);
        glp_term_out(GLP_OFF);
        glp_prob* lp = glp_create_prob();
        glp_set_obj_dir(lp, GLP_MIN);
        int viewColumns = static_cast<int>(order_.size()) * 4;
        // These columns must be the first ones added, because the numbers handed out by involve
        // assume that the views occupy 1 to viewColumns. Slack columns follow behind them.
        glp_add_cols(lp, viewColumns);
        for (const View* v : order_)
            for (int i = 0; i < 4; ++i)
                glp_set_col_bnds(lp, col(v, i), i < 2 ? GLP_FR : GLP_LO, 0, 0);  // sizes are never negative

        // Each soft row gets its slacks; levels gather them by priority.
        std::map<float, std::vector<int>, std::greater<float>> levels;
        auto newColumn = [&] {
            int c = glp_add_cols(lp, 1);
            glp_set_col_bnds(lp, c, GLP_LO, 0, 0);
            return c;
        };
        for (const auto& r : all) {
            Term t = r.term;
            bool hard = r.priority >= LayoutPriorityRequired && !softRequired;
            // A slack is nonnegative and measures the violation in points. An upper bound of 80
            // with a width of 100 needs a slack of 20. An equality gets two, one for each
            // direction, and both count towards the same level.
            if (!hard) {
                float level = std::min(r.priority, LayoutPriorityRequired);
                if (r.relation != LayoutRelation::GreaterThanOrEqual) {
                    int s = newColumn();  // lets the term exceed its bound
                    t.add(s, -1);
                    levels[level].push_back(s);
                }
                // Lets the term fall short of its bound.
                if (r.relation != LayoutRelation::LessThanOrEqual) {
                    int s = newColumn();
                    t.add(s, 1);
                    levels[level].push_back(s);
                }
            }
            int row = glp_add_rows(lp, 1);
            // GLPK reads these arrays from element 1, so element 0 is a filler and the length
            // passed is one less than the size. Factors that cancelled out to zero are left out.
            std::vector<int> index{0};
            std::vector<double> value{0};
            for (auto [column, f] : t.coefficients)
                if (f != 0) index.push_back(column), value.push_back(f);
            glp_set_mat_row(lp, row, static_cast<int>(index.size()) - 1, index.data(), value.data());
            // The term's constant moves to the right side of the row, hence the change of sign.
            double rhs = -t.constant;
            switch (r.relation) {
                case LayoutRelation::Equal:
                    glp_set_row_bnds(lp, row, GLP_FX, rhs, rhs);
                    break;
                case LayoutRelation::LessThanOrEqual:
                    glp_set_row_bnds(lp, row, GLP_UP, 0, rhs);
                    break;
                case LayoutRelation::GreaterThanOrEqual:
                    glp_set_row_bnds(lp, row, GLP_LO, rhs, 0);
                    break;
            }
        }
        // What nothing decides stays as it is: the lowest level pulls every free value to its current one.
        std::vector<int> stay;
        // Each row reads value − plus + minus = current, so the smallest plus + minus is the
        // distance moved: from 50 to 70, plus is 20 and minus 0. Since both are unbounded above,
        // these rows never rule out a solution. The root and the masked views are skipped because
        // they have rows of their own.
        for (const View* v : order_) {
            if (v == &root_ || v->translatesAutoresizingMaskIntoConstraints()) continue;
            Box b = currentBox(*v, root_);
            double now[4] = {b.x, b.y, b.w, b.h};
            for (int i = 0; i < 4; ++i) {
                int plus = newColumn(), minus = newColumn();
                int row = glp_add_rows(lp, 1);
                int index[4] = {0, col(v, i), plus, minus};
                double value[4] = {0, 1, -1, 1};
                glp_set_mat_row(lp, row, 3, index, value);
                glp_set_row_bnds(lp, row, GLP_FX, now[i], now[i]);
                stay.push_back(plus), stay.push_back(minus);
            }
        }

        glp_smcp parm;
        glp_init_smcp(&parm);
        parm.msg_lev = GLP_MSG_OFF;
        // Without the presolver each run starts from the basis the previous one left in the
        // problem, so a level continues from the solution of the level above it.
        parm.presolve = GLP_OFF;
        auto optimise = [&](const std::vector<int>& columns,
                            const std::vector<double>& weights) -> std::optional<double> {
            // The weights of the previous level are still set in the problem and must be cleared
            // first. The status is checked as well as the return code, because the simplex can
            // finish normally with the finding that there is no feasible solution.
            for (int c = 1; c <= glp_get_num_cols(lp); ++c) glp_set_obj_coef(lp, c, 0);
            for (size_t i = 0; i < columns.size(); ++i) glp_set_obj_coef(lp, columns[i], weights[i]);
            if (glp_simplex(lp, &parm) != 0 || glp_get_status(lp) != GLP_OPT) return std::nullopt;
            return glp_get_obj_val(lp);
        };
        // Holds a level at its optimum before the next one is solved.
        auto hold = [&](const std::vector<int>& columns, const std::vector<double>& weights, double best) {
            // Caps the weighted sum with a small margin, since an exact cap could make the next
            // solve infeasible through rounding alone. For an optimum of 20 the cap is
            // 20.00000012.
            int row = glp_add_rows(lp, 1);
            std::vector<int> index{0};
            std::vector<double> value{0};
            for (size_t i = 0; i < columns.size(); ++i) index.push_back(columns[i]), value.push_back(weights[i]);
            glp_set_mat_row(lp, row, static_cast<int>(columns.size()), index.data(), value.data());
            glp_set_row_bnds(lp, row, GLP_UP, 0, best + 1e-7 + std::abs(best) * 1e-9);
        };

        std::optional<std::map<const View*, Box>> result;
        bool ok = true;
        // Comes before the soft levels, so that a constraint left soft cannot make the root
        // larger. Holding the sum of width and height then lets the levels below work within that
        // size.
        if (minimiseRoot) {
            std::vector<int> cols{col(&root_, 2), col(&root_, 3)};
            std::vector<double> w{1, 1};
            auto best = optimise(cols, w);
            if (!best)
                ok = false;
            else
                hold(cols, w, *best);
        }
        for (auto& [level, columns] : levels) {
            if (!ok) break;
            std::vector<double> w(columns.size(), 1.0);
            auto best = optimise(columns, w);
            if (!best) {
                ok = false;
                break;
            }
            hold(columns, w, *best);
        }
        // Solved last and not held, as no level follows. It settles what the constraints left
        // open, in favour of the smallest total movement.
        if (ok) {
            std::vector<double> w(stay.size(), 1.0);
            if (!optimise(stay, w)) ok = false;
        }
        if (ok) {
            // The values must be copied out before the problem is deleted.
            result.emplace();
            for (const View* v : order_)
                (*result)[v] = Box{glp_get_col_prim(lp, col(v, 0)), glp_get_col_prim(lp, col(v, 1)),
                                   glp_get_col_prim(lp, col(v, 2)), glp_get_col_prim(lp, col(v, 3))};
        }
        glp_delete_prob(lp);
        return result;
    }

    View& root_;
    bool freeRoot_;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
    std::map<const View*, int> views_;
    std::vector<const View*> order_;  // ancestors before descendants
};

// Snaps values within a millionth of a whole number, so that 119.9999998 becomes 120, while a true
// fraction such as 33.5 is kept.
double clean(double v) {
    double r = std::round(v);
    return std::abs(v - r) < 1e-6 ? r : v;
}

}  // namespace

// Walks the tree from the root downwards, each view's own constraints before those of its
// subviews. Constraints held by a view above the root are not found.
std::vector<std::shared_ptr<LayoutConstraint>> LayoutEngine::constraintsUnder(View& root) {
    std::vector<std::shared_ptr<LayoutConstraint>> out;
    std::function<void(View&)> walk = [&](View& v) {
        for (const auto& c : v.constraints())
            if (c->isActive()) out.push_back(c);
        for (const auto& sub : v.subviews()) walk(*sub);
    };
    walk(root);
    return out;
}

// When there is nothing to solve or no solution is found, the frames stay untouched. Masked views
// get no new frame even when they took part in the solution.
void LayoutEngine::layout(View& root) {
    Model model(root, false);
    if (model.empty()) return;
    // One below required means that only priorities above 999 are hard; everything else competes
    // by level.
    auto boxes = model.solve(LayoutPriorityRequired - 1, false);
    if (!boxes) return;
    for (const View* cv : model.views()) {
        if (cv == &root || cv->translatesAutoresizingMaskIntoConstraints()) continue;
        View* v = const_cast<View*>(cv);
        auto s = v->superview();
        const Box& b = boxes->at(cv);
        // The superview's solved box is present because involve adds superviews too. They also
        // come earlier in views(), so the bounds read here are those after the superview received
        // its new frame.
        const Box& sb = boxes->at(s.get());
        double x = b.x - sb.x + s->bounds().origin.x;
        // An unflipped superview measures from its bottom edge up to the view's bottom edge. With
        // a superview of top 0 and height 100, and a view of top 10 and height 20, y is 100 − 30 =
        // 70.
        double y =
            s->isFlipped() ? b.y - sb.y + s->bounds().origin.y : (sb.y + sb.h) - (b.y + b.h) + s->bounds().origin.y;
        v->setFrame(makeRect(clean(x), clean(y), clean(b.w), clean(b.h)));
    }
}

// Answers a default Size when there is nothing to solve or the solver finds no solution. It reads
// only the root's box and changes no frame.
Size LayoutEngine::minimumSize(View& root) {
    Model model(root, true);
    if (model.empty()) return {};
    // What a window drag cannot break: priorities above 510.
    auto boxes = model.solve(510, true);
    if (!boxes) return {};
    const Box& b = boxes->at(&root);
    return {clean(b.w), clean(b.h)};
}

// Compares the current frames, not a solver result, so the answer may change after layout. Both
// views are measured in the space of the first view's topmost superview. An expired first view
// counts as not satisfied.
bool LayoutConstraint::isSatisfied() const {
    auto a = firstItem();
    if (!a) return false;
    View* root = a.get();
    while (root->superview()) root = root->superview().get();
    auto value = [&](const View* v, LayoutAttribute attr) {
        Box b = currentBox(*v, *root);
        switch (attr) {
            case LayoutAttribute::Left:
            case LayoutAttribute::Leading:
                return b.x;
            case LayoutAttribute::Right:
            case LayoutAttribute::Trailing:
                return b.x + b.w;
            case LayoutAttribute::Top:
                return b.y;
            case LayoutAttribute::Bottom:
                return b.y + b.h;
            case LayoutAttribute::Width:
                return b.w;
            case LayoutAttribute::Height:
                return b.h;
            case LayoutAttribute::CenterX:
                return b.x + b.w / 2;
            case LayoutAttribute::CenterY:
                return b.y + b.h / 2;
            case LayoutAttribute::LastBaseline:
            case LayoutAttribute::FirstBaseline:
                return b.y + b.h - v->lastBaselineOffsetFromBottom();
            default:
                return 0.0;
        }
    };
    // For "A.top == B.bottom + 16" with B's bottom at 30, the right side is 46; a top of 46.4
    // passes and 46.6 does not. An inequality gets the same half point, on its failing side only.
    double lhs = value(a.get(), firstAttribute_);
    double rhs = constant_;
    if (auto b = secondItem()) rhs += multiplier_ * value(b.get(), secondAttribute_);
    switch (relation_) {
        case LayoutRelation::Equal:
            return std::abs(lhs - rhs) <= 0.5;
        case LayoutRelation::LessThanOrEqual:
            return lhs <= rhs + 0.5;
        case LayoutRelation::GreaterThanOrEqual:
            return lhs >= rhs - 0.5;
    }
    return false;
}

}  // namespace appkit
