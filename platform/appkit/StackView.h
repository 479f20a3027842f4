#pragma once
// A vertical stack view (class "NSStackView"), least form: its arranged subviews stacked from the
// top edge down with no spacing, each as wide as the stack. An arranged view is as high as its
// own height constraint says (a constraint on its height alone), else as its frame; the last one
// takes what is left. Laying out happens in layoutSubtreeIfNeeded and whenever the stack draws or
// changes size. Main thread.
#include <memory>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

class StackView : public View {
public:
    static objc::Class cls();  // "NSStackView"
    static std::shared_ptr<StackView> make(Rect frame = {});
    explicit StackView(objc::Class cls) : View(cls) { setFlipped(true); }

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }
    void addArrangedSubview(const std::shared_ptr<View>& view);
    // At the index (clamped to the end); the view is also made a subview.
    void insertArrangedSubview(const std::shared_ptr<View>& view, size_t index);
    void removeArrangedSubview(const std::shared_ptr<View>& view);
    void layoutSubtreeIfNeeded();

    void resizeSubviewsWithOldSize(Size oldSize) override;
    void viewWillDraw() override { layoutSubtreeIfNeeded(); }

private:
    std::vector<std::shared_ptr<View>> arranged_;
};

}  // namespace appkit
