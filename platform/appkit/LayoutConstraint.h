#pragma once
// Constraint layout: linear relations between view attributes,
//     first.attribute  (==, <=, >=)  multiplier × second.attribute + constant,
// each with a priority. Vertical attributes count downwards (a bottom "− 16" is 16 points above),
// whichever way the views are flipped.
//
// LayoutEngine solves a window's constraints as a linear programme (GLPK): required constraints
// (priority 1000) are hard; every other one gets slack variables, and the priorities are solved one
// level after the other, highest first, each level's total slack then held at its optimum, so no
// amount of violation at a lower priority ever buys less violation at a higher one. A view's
// intrinsic size adds "hugging" (size ≤ intrinsic, default priority 250) and "compression
// resistance" (size ≥ intrinsic, 750). Views that translate their autoresizing masks keep their
// frames; what the constraints leave open keeps its current value. Conflicting required
// constraints make them all soft at the top level rather than failing.
#include <memory>
#include <string>

#include "platform/appkit/View.h"

namespace appkit {

enum class LayoutAttribute {
    NotAnAttribute = 0,
    Left = 1,
    Right = 2,
    Top = 3,
    Bottom = 4,
    Leading = 5,
    Trailing = 6,
    Width = 7,
    Height = 8,
    CenterX = 9,
    CenterY = 10,
    LastBaseline = 11,
    FirstBaseline = 12,
};
enum class LayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

class LayoutConstraint : public std::enable_shared_from_this<LayoutConstraint> {
public:
    static std::shared_ptr<LayoutConstraint> make(const std::shared_ptr<View>& first, LayoutAttribute firstAttribute,
                                                  LayoutRelation relation, const std::shared_ptr<View>& second,
                                                  LayoutAttribute secondAttribute, double multiplier = 1,
                                                  double constant = 0);

    std::shared_ptr<View> firstItem() const { return first_.lock(); }
    LayoutAttribute firstAttribute() const { return firstAttribute_; }
    LayoutRelation relation() const { return relation_; }
    std::shared_ptr<View> secondItem() const { return second_.lock(); }
    LayoutAttribute secondAttribute() const { return secondAttribute_; }
    double multiplier() const { return multiplier_; }
    double constant() const { return constant_; }
    void setConstant(double constant) { constant_ = constant; }
    float priority() const { return priority_; }
    void setPriority(float priority) { priority_ = priority; }
    bool isActive() const { return active_; }
    // Activating adds the constraint to the nearest common ancestor of its views.
    void setActive(bool active);
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string id) { identifier_ = std::move(id); }

    // "A.top == B.bottom + 16", "A.width >= 75", "A.trailing == B.leading - 10" (views named by
    // identifier or class and address; "@750" added when not required).
    std::string equationDescription() const;
    // Whether the views' current frames satisfy the constraint (within half a point).
    bool isSatisfied() const;

    static void activateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    static void deactivateConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);

private:
    friend class View;
    std::weak_ptr<View> first_, second_;
    LayoutAttribute firstAttribute_ = LayoutAttribute::NotAnAttribute,
                    secondAttribute_ = LayoutAttribute::NotAnAttribute;
    LayoutRelation relation_ = LayoutRelation::Equal;
    double multiplier_ = 1, constant_ = 0;
    float priority_ = LayoutPriorityRequired;
    bool active_ = false;
    std::string identifier_;
};

// An attribute of a view, to make constraints the way anchors do.
struct LayoutAnchor {
    std::shared_ptr<View> view;
    LayoutAttribute attribute;

    std::shared_ptr<LayoutConstraint> constraintEqualToAnchor(const LayoutAnchor& other, double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualToAnchor(const LayoutAnchor& other,
                                                                           double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualToAnchor(const LayoutAnchor& other,
                                                                        double constant = 0) const;
    // Dimensions only.
    std::shared_ptr<LayoutConstraint> constraintEqualToAnchor(const LayoutAnchor& other, double multiplier,
                                                              double constant) const;
    std::shared_ptr<LayoutConstraint> constraintEqualToConstant(double constant) const;
    std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualToConstant(double constant) const;
    std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualToConstant(double constant) const;
};
inline LayoutAnchor anchor(const std::shared_ptr<View>& v, LayoutAttribute a) { return {v, a}; }
inline LayoutAnchor leadingAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Leading}; }
inline LayoutAnchor trailingAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Trailing}; }
inline LayoutAnchor leftAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Left}; }
inline LayoutAnchor rightAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Right}; }
inline LayoutAnchor topAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Top}; }
inline LayoutAnchor bottomAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Bottom}; }
inline LayoutAnchor widthAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Width}; }
inline LayoutAnchor heightAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::Height}; }
inline LayoutAnchor centerXAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::CenterX}; }
inline LayoutAnchor centerYAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::CenterY}; }
inline LayoutAnchor lastBaselineAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::LastBaseline}; }
inline LayoutAnchor firstBaselineAnchor(const std::shared_ptr<View>& v) { return {v, LayoutAttribute::FirstBaseline}; }

class LayoutEngine {
public:
    // Sets the frames of the constrained views under the root (kept at its own size).
    static void layout(View& root);
    // The smallest size of the root that the constraints that a window drag cannot break (priority
    // above 510, compression resistance included) allow.
    static Size minimumSize(View& root);
    // Every active constraint held by the root or a view under it.
    static std::vector<std::shared_ptr<LayoutConstraint>> constraintsUnder(View& root);
};

}  // namespace appkit
