#pragma once
// Where the plug-in bundle (Corvane.mailbundle) lives: its Info.plist and resources are read from
// there. CORVANE_PLUGIN_BUNDLE names it when set (tests point it at a copy they change); else, when
// this code was loaded from a bundle's executable, that bundle; otherwise the build's assembled bundle.
#include <string>

std::string CVPluginBundlePath();

// The plug-in's text for the key from its strings table (by default "CorvaneStrings"); the key itself
// when the bundle or the table lacks it. Each table is read once per bundle path.
std::string CVPluginLocalizedString(const std::string& key, const std::string& table = "CorvaneStrings");
