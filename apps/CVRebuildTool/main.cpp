// CVRebuildTool: builds a new tag database from the host's message files (see
// src/rebuildtool/CVRebuildTool.h for the command line and the progress lines).
#include "src/rebuildtool/CVRebuildTool.h"

int main(int argc, char** argv) { return CVRebuildToolMain(argc, argv); }
