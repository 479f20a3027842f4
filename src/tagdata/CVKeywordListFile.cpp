#include "src/tagdata/CVKeywordListFile.h"

#include <set>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/SystemLog.h"
#include "src/foundation/CVDefaults.h"
#include "src/foundation/CVLogger.h"
#include "src/foundation/CVPaths.h"
#include "src/foundation/CVPluginBundle.h"
#include "src/tagdata/CVFinderTags.h"
#include "src/tagdata/CVSettingSyncPush.h"
#include "src/tagdata/KeywordManager.h"

namespace {

std::optional<ns::Array> readArray(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const auto value = ns::readPropertyListFile(*path);
  if (!value || !value->isArray()) return std::nullopt;
  return value->asArray();
}

std::optional<std::string> inFolder(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return ns::appendPathComponent(*folder, kCVKeywordListFileName);
}

bool syncingThroughFolder() { return CVDefaults::sharedDefaults().integerForKey("settingsSyncMethod") == 2; }

std::optional<ns::Array> initialKeywords() {
  auto bundle = ns::Bundle::bundleWithPath(CVPluginBundlePath());
  if (!bundle) return std::nullopt;
  const std::string path = bundle->pathForResource("InitialKeywords", "plist");
  if (path.empty()) return std::nullopt;
  return readArray(path);
}

}  // namespace

std::optional<std::string> CVKeywordListFile::localFilePath() { return inFolder(CVquenbryPathCreateIfNeeded()); }
std::optional<std::string> CVKeywordListFile::syncFilePath() {
  return inFolder(CVquenbrySyncSettingsPathCreateIfNeeded());
}
std::optional<std::string> CVKeywordListFile::syncBackupFilePath() { return inFolder(CVsyncBackupPathCreateIfNeeded()); }

std::optional<ns::Array> CVKeywordListFile::readKeywordsFromPreferences() {
  const ns::Value old = CVDefaults::sharedDefaults().objectForKey("corvaneKeyWords");
  if (!old.isArray()) return std::nullopt;
  ns::Array out;
  for (const auto& entry : old.asArray()) {
    if (!entry.isDictionary()) continue;
    ns::Dictionary d = entry.asDictionary();
    d["preferred"] = true;
    out.push_back(ns::Value(std::move(d)));
  }
  return out;
}

ns::Array CVKeywordListFile::dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(
    const std::optional<ns::Array>& dictionaries) {
  ns::Array out;
  if (!dictionaries) return out;
  for (const auto& d : *dictionaries)
    if (!(d["source"].integerValue() & kCVKeywordSourceFinderTag)) out.push_back(d);
  return out;
}

void CVKeywordListFile::readKeywordsFromDisk() {
  std::optional<ns::Array> synced;
  if (syncingThroughFolder()) synced = readArray(syncFilePath());

  const auto local = localFilePath();
  std::optional<ns::Array> source = readArray(local);
  if (!source && local) source = readArray(*local + ".backup");
  if (!source) {
    // The initial settings carry an empty older list; an empty one holds nothing worth preferring to
    // the initial list, which a first launch would otherwise never see.
    auto old = readKeywordsFromPreferences();
    if (old && !old->empty()) source = std::move(old);
  }
  if (!source) source = initialKeywords();

  if (synced) {
    if (dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(synced) !=
        dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(source)) {
      ns::SystemLog::log("pellmar.pluginlog", "Pellmar", "syncedKeywords are different than Local");
      source = synced;
    }
  }

  CorvaneKeywordList records;
  std::set<std::string> seen;
  for (const auto& d : source.value_or(ns::Array{})) {
    if (!d.isDictionary()) continue;
    auto keyword = CorvaneKeyword::keywordWithDictionaryRepresentation(d);
    if (!seen.insert(ns::toUpper(keyword->title())).second) continue;
    if ((keyword->source() & kCVKeywordSourceGmailLabel) && KeywordManager::isGmailSystemLabelString(keyword->title()))
      continue;
    records.push_back(keyword);
  }

  auto& manager = KeywordManager::sharedInstance();
  manager.setKeywords(CVFinderTags::keywordsByAddingHostedAndFinderItemsToKeywords(records));
  manager.scheduleGmailLabelMerge();
  manager.keywordsInUse();

  CorvaneKeywordList recent;
  const ns::Value stored = CVDefaults::sharedDefaults().objectForKey("recentKeywords");
  for (const auto& entry : stored.asArray()) {
    if (entry.isString())
      recent.push_back(CorvaneKeyword::keywordWithTitle(entry.asString()));
    else if (entry.isDictionary())
      recent.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(entry));
  }
  manager.setRecentKeywords(std::move(recent));
}

void CVKeywordListFile::synchronouslyWriteKeywordsToDiskAndSync(bool push) {
  const auto local = localFilePath();
  if (!local) return;
  const std::string backup = *local + ".backup";
  if (ns::fileExists(*local)) {
    ns::removeItem(backup);
    ns::copyItem(*local, backup);
  }

  ns::Array dictionaries;
  for (const auto& k : KeywordManager::sharedInstance().preferredKeywordsAndLabelsIncludingMuted(true))
    dictionaries.push_back(ns::Value(k->dictionaryRepresentation()));
  const ns::Value list(dictionaries);
  ns::writePropertyListFile(*local, list);

  if (const auto syncPath = syncFilePath()) {
    const auto synced = readArray(*syncPath);
    if (dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(synced) !=
        dictionaryRepresentationsByStrippingFinderKeywordsFromDictionaryRepresentations(dictionaries)) {
      ns::writePropertyListFile(*syncPath, list);
      if (push && syncingThroughFolder())
        CVSettingSyncPushFiles({"keywords"}, [](const std::optional<ns::Error>&, const ns::Dictionary& answer) {
          const auto it = answer.find("changedFiles");
          const std::string changed = it == answer.end() ? "(null)" : it->second.description();
          CVLog("logSettingsSync", "PUSHED FINISHED! ChangedFiles: %s", changed.c_str());
        });
    }
  }
  if (const auto syncBackup = syncBackupFilePath()) ns::writePropertyListFile(*syncBackup, list);
}

void CVInstallKeywordListFile() {
  KeywordManager::setListStorage(CVKeywordListStorage{
      [] { CVKeywordListFile::readKeywordsFromDisk(); },
      [] { CVKeywordListFile::synchronouslyWriteKeywordsToDisk(); },
      [] { CVFinderTags::finderTagsWereModified(); },
  });
}
