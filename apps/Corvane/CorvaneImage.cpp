// The plug-in bundle's image: loading it registers the plug-in's classes with the host's runtime,
// as loading an image registers the classes it carries. The host runs their +load methods next.
#include "src/bundle/CVBundleClasses.h"
#include "src/foundation/ui/CVInstallInterfaceServices.h"

__attribute__((constructor)) static void CVImageDidLoad() {
    // The first +load runs the host-version gate, before start-up; its alert needs the interface.
    CVInstallInterfaceServices();
    CVRegisterBundleClasses();
}
