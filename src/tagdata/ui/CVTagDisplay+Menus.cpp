/*
 * Chooses the font of the mixed-values menu text on the first call and keeps the text until the
 * process ends, so a returned reference stays valid.
 */
#include "src/tagdata/ui/CVTagDisplay+Menus.h"

#include "src/foundation/settings/CVPluginBundle.h"

const appkit::AttributedString& multipleAttributedString() {
    static const appkit::AttributedString* text = [] {
        const appkit::Font base = appkit::Font::menuFontOfSize(appkit::Font::smallSystemFontSize());
        const appkit::Font italic = appkit::Font::convertToItalic(base);
        appkit::TextAttributes attributes;
        // An unchanged font means there is no italic face, so the upright one is slanted instead.
        if (italic == base) {
            attributes.font = base;
            attributes.obliqueness = 0.16;
            attributes.baselineOffset = -6.0;
        } else {
            attributes.font = italic;
        }
        return new appkit::AttributedString(CVPluginLocalizedString("MULTIPLE_MENU_ITEM"), attributes);
    }();
    return *text;
}
