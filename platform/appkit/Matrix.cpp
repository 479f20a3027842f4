/*
 * Keeps a column of radio buttons in which turning one on turns the others off. Each cell is made
 * with the matrix as its target, so a click arrives as "_cellClicked:" and runs cellClicked, which
 * moves the selection and then sends the matrix's own action. The selection is stored only in the
 * cells' states.
 */
#include "platform/appkit/Matrix.h"

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace appkit {

namespace {
constexpr double kCellHeight = 18;
}

objc::Class Matrix::cls() {
    static objc::Class cls = objc::ClassBuilder("NSMatrix", View::cls())
                                 .instancesAre<Matrix>()
                                 .method("_cellClicked:",
                                         [](Matrix* self, objc::Object* sender) {
                                             if (auto* cell = dynamic_cast<Button*>(sender)) self->cellClicked(*cell);
                                         })
                                 .registerClass();
    return cls;
}

std::shared_ptr<Matrix> Matrix::make(Rect frame) {
    auto matrix = objc::createInstance<Matrix>(cls());
    matrix->setFrame(frame);
    return matrix;
}

std::shared_ptr<Button> Matrix::addCell(const std::string& title, long tag) {
    auto cell = Button::make(ButtonType::Radio, title, tag, this, "_cellClicked:");
    // The count is read before push_back, so with two cells present the new one starts at 18 * 2 =
    // 36.
    cell->setFrame(makeRect(0, kCellHeight * static_cast<double>(cells_.size()), frame().width(), kCellHeight));
    cell->setState(cells_.empty() ? ControlState::On : ControlState::Off);
    addSubview(cell);
    cells_.push_back(cell);
    return cell;
}

std::shared_ptr<Button> Matrix::selectedCell() const {
    for (const auto& cell : cells_)
        if (cell->state() == ControlState::On) return cell;
    return nullptr;
}

long Matrix::selectedTag() const {
    auto cell = selectedCell();
    return cell ? cell->tag() : -1;
}

bool Matrix::selectCellWithTag(long tag) {
    std::shared_ptr<Button> chosen;
    // The loop runs to the end, so when several cells share the tag, the last one added is chosen.
    for (const auto& cell : cells_)
        if (cell->tag() == tag) chosen = cell;
    if (!chosen) return false;
    for (const auto& cell : cells_) cell->setState(cell == chosen ? ControlState::On : ControlState::Off);
    return true;
}

void Matrix::setTarget(objc::Object* target) {
    target_ = target ? target->weak_from_this() : std::weak_ptr<objc::Object>();
}

void Matrix::cellClicked(Button& clicked) {
    for (const auto& cell : cells_) cell->setState(cell.get() == &clicked ? ControlState::On : ControlState::Off);
    // The states are already updated here, so a target that asks for selectedTag gets the new
    // choice. The lock keeps the target alive during the send.
    auto target = target_.lock();
    if (target && !action_.empty()) objc::send<void>(target, action_, static_cast<objc::Object*>(this));
}

}  // namespace appkit
