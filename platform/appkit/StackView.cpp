/*
 * Stacks views by setting their frames directly; constraints are only read, as a source of
 * heights. The list arranged_ decides the order from top to bottom, apart from the view's own list
 * of subviews. Edits of that list, size changes and drawing lead to layoutSubtreeIfNeeded, which
 * works out each visible frame afresh from the stack's current size.
 */
#include "platform/appkit/StackView.h"

#include <algorithm>

#include "platform/appkit/LayoutConstraint.h"
#include "platform/runtime/ClassBuilder.h"

namespace appkit {

namespace {

// The height a view's own height constraint gives it, if it has one.
std::optional<double> constrainedHeight(const View& view) {
    // A height tied to another item is passed over, and the first match wins.
    for (const auto& c : view.constraints())
        if (c->isActive() && c->firstItem().get() == &view && c->firstAttribute() == LayoutAttribute::Height &&
            !c->secondItem())
            return c->constant();
    return std::nullopt;
}

}  // namespace

objc::Class StackView::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSStackView", View::cls())
            .instancesAre<StackView>()
            .method("layoutSubtreeIfNeeded", [](StackView* self) { self->layoutSubtreeIfNeeded(); })
            .registerClass();
    return cls;
}

std::shared_ptr<StackView> StackView::make(Rect frame) {
    auto view = objc::createInstance<StackView>(cls());
    view->setFrame(frame);
    return view;
}

void StackView::addArrangedSubview(const std::shared_ptr<View>& view) { insertArrangedSubview(view, arranged_.size()); }

void StackView::insertArrangedSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view) return;
    // Erasing first turns a repeated insert into a move. The index counts places after the erase:
    // A inserted at 3 in A, B, C is clamped to 2 and gives B, C, A.
    std::erase(arranged_, view);
    arranged_.insert(arranged_.begin() + static_cast<std::ptrdiff_t>(std::min(index, arranged_.size())), view);
    if (view->superview().get() != this) addSubview(view);
    layoutSubtreeIfNeeded();
}

void StackView::removeArrangedSubview(const std::shared_ptr<View>& view) {
    // Only the arrangement drops the view; it stays a subview with its last frame.
    std::erase(arranged_, view);
    layoutSubtreeIfNeeded();
}

void StackView::layoutSubtreeIfNeeded() {
    const double width = frame().width(), height = frame().height();
    double y = 0;
    for (size_t i = 0; i < arranged_.size(); ++i) {
        View& view = *arranged_[i];
        if (view.isHidden()) continue;
        const bool last = i + 1 == arranged_.size();
        // In a stack 100 high, views of 30 and 20 leave the last one 50; if those before it
        // already fill the stack, it gets 0.
        const double h = last ? std::max(0.0, height - y) : constrainedHeight(view).value_or(view.frame().height());
        view.setFrame(makeRect(0, y, width, h));
        y += h;
    }
}

void StackView::resizeSubviewsWithOldSize(Size) { layoutSubtreeIfNeeded(); }

}  // namespace appkit
