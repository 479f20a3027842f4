#pragma once
// What the tag lists need from the interface layer, reached through a services table so that
// headless programs (the rebuild tool) link no drawing code. src/tagdata/ui fills it with
// CVInstallTagDataInterface(); without it nothing is drawn.
#include <functional>
#include <memory>
#include <string>

#include "src/foundation/CVServices.h"

class ProjectManager;
namespace appkit {
class Image;
}

struct CVTagDataInterfaceServices {
    // Draws a project's sidebar icon afresh (ProjectManager::generateListTagIconForProject).
    std::function<std::shared_ptr<appkit::Image>(ProjectManager&, const std::string& title)> generateListTagIcon{};
};

CVServiceSlot<CVTagDataInterfaceServices>& CVTagDataInterfaceSlot();
