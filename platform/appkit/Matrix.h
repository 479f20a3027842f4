#pragma once
// A radio matrix, headless (class "NSMatrix"): a column of radio buttons, its cells, of which
// exactly one is selected. A person's click on a cell selects it (the others turn off) and sends the
// matrix's action; selectCellWithTag changes the selection without sending anything.
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"

namespace appkit {

class Matrix : public View {
public:
    static objc::Class cls();  // "NSMatrix", with the cells' action "_cellClicked:"
    static std::shared_ptr<Matrix> make(Rect frame = {});
    explicit Matrix(objc::Class cls) : View(cls) { setFlipped(true); }

    // Adds a radio cell below the others; the first one added starts selected.
    std::shared_ptr<Button> addCell(const std::string& title, long tag);
    const std::vector<std::shared_ptr<Button>>& cells() const { return cells_; }
    std::shared_ptr<Button> selectedCell() const;
    // -1 without a selection.
    long selectedTag() const;
    // False (selection unchanged) when no cell has the tag.
    bool selectCellWithTag(long tag);
    objc::Object* target() const { return target_.lock().get(); }
    void setTarget(objc::Object* target);
    const std::string& action() const { return action_; }
    void setAction(std::string selector) { action_ = std::move(selector); }

    void cellClicked(Button& cell);

private:
    std::vector<std::shared_ptr<Button>> cells_;
    std::weak_ptr<objc::Object> target_;
    std::string action_;
};

}  // namespace appkit
