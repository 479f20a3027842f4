/*
 * Brings the classes of the tagging window into the runtime by calling the class function of each
 * one. It keeps no state of its own and matters only for what those calls leave behind.
 */
#include "src/tagwindow/CVTaggingWindowClasses.h"

#include "src/tagwindow/CVColorController.h"
#include "src/tagwindow/CVComposerItems.h"
#include "src/tagwindow/CVKeywordController.h"
#include "src/tagwindow/CVKeywordListWindow.h"
#include "src/tagwindow/CVKeywordTokenEditingWindowController.h"
#include "src/tagwindow/CVKeywordTokenAreaView.h"
#include "src/tagwindow/CVMultiMessageKeywordController.h"
#include "src/tagwindow/CVNoteController.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CVPopWindowContentView.h"
#include "src/tagwindow/CVPriorityController.h"
#include "src/tagwindow/CVProjectController.h"
#include "src/tagwindow/CVTickleController.h"
#include "src/tagwindow/CVTokenButton.h"
#include "src/tagwindow/CorvaneController.h"

// Where cls() also registers a nib, as for the priority and project rows, this call makes the nib
// known too, so it belongs before such a nib is loaded by name. Those rows' cls() functions call
// their base's cls() and keep the result in a local static, so a repeated call registers nothing
// twice. A new class of this window needs a line here.
void CVRegisterTaggingWindowClasses() {
    CVItemView::cls();
    CVInterfaceItemController::cls();
    CVPopWindowContentView::cls();
    CVPopUpTaggingWindowController::cls();
    CorvaneController::cls();
    CVPriorityController::cls();
    CVProjectController::cls();
    CVNoteTextView::cls();
    CVFocusingScrollView::cls();
    CVNoteSubview::cls();
    CVNoteController::cls();
    CVTickleController::cls();
    CVComposerOptionsController::cls();
    CVClearTagsController::cls();
    CVColorController::cls();
    CVTokenButton::cls();
    CVKeywordTokenAreaView::cls();
    CVKeywordsSubview::cls();
    CVFocusRingScrollView::cls();
    CVKeywordController::cls();
    CVMultiMessageKeywordController::cls();
    _CVTokenButton::cls();
    CVKeywordTokenEditingWindow::cls();
    CVKeywordTokenEditingWindowContentView::cls();
    CVKeywordTokenEditingWindowController::cls();
    CVKeywordListWindow::registerClass();
}
