#pragma once
// What the tag lists need from the interface layer, reached through a services table so that
// headless programs (the rebuild tool) link no drawing code. src/tagdata/ui fills it with
// CVInstallTagDataInterface(); without it nothing is drawn.
#include <functional>
#include <string>

#include "src/foundation/CVServices.h"

class ProjectManager;

struct CVTagDataInterfaceServices {
    // A project's colour was set (or set to none) and cached: the interface brings its sidebar
    // icon in line (ProjectManager::listTagIconForProject).
    std::function<void(ProjectManager&, const std::string& title)> projectColorWasSet{};
};

CVServiceSlot<CVTagDataInterfaceServices>& CVTagDataInterfaceSlot();
