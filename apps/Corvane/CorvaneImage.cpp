// The plug-in bundle's image: loading it registers the plug-in's classes with the host's runtime,
// as loading an image registers the classes it carries. The host runs their +load methods next.
#include "src/bundle/CVBundleClasses.h"

__attribute__((constructor)) static void CVImageDidLoad() { CVRegisterBundleClasses(); }
