#include "src/tagwindow/CVTaggingWindowClasses.h"

#include "src/tagwindow/CVColorController.h"
#include "src/tagwindow/CVKeywordController.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVPopWindowContentView.h"
#include "src/tagwindow/CVPriorityController.h"
#include "src/tagwindow/CVTokenButton.h"
#include "src/tagwindow/CorvaneController.h"

void CVRegisterTaggingWindowClasses() {
    CVItemView::cls();
    CVInterfaceItemController::cls();
    CVPopWindowContentView::cls();
    CVPopUpTaggingWindowController::cls();
    CorvaneController::cls();
    CVPriorityController::cls();
    CVColorController::cls();
    CVTokenButton::cls();
    CVKeywordTokenAreaView::cls();
    CVKeywordsSubview::cls();
    CVFocusRingScrollView::cls();
    CVKeywordController::cls();
    _CVTokenButton::cls();
}
