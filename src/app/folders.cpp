/*
 * Builds the viewer's paths by plain string joining on the user's data folder, without touching
 * the disk; only ForceDirectories creates anything.
 */
#include "app/folders.h"

#include <QDir>
#include <QStandardPaths>

namespace {
// An empty string would become "/", the root, so both callers throw on an empty location first.
QString WithDelimiter(QString s) {
  if (!s.endsWith(QLatin1Char('/'))) s += QLatin1Char('/');
  return s;
}
}  // namespace

QString GetLocalAppDataFolder() {
  const QString s = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (s.isEmpty()) throw std::runtime_error("Could not find LocalAppData folder location.");
  return WithDelimiter(s);
}

QString GetDesktopFolder() {
  const QString s = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (s.isEmpty()) throw std::runtime_error("Could not find Documents folder location.");
  return WithDelimiter(s);
}

TViewerFolders ViewerFolders() {
  TViewerFolders f;
  // Each folder part must end in "/" for the next to join: "/data" gives
  // "/data/Brimova/BrimovaViewer/", then "/data/Brimova/BrimovaViewer/Images/".
  f.ALocalAppDataFolder = GetLocalAppDataFolder() + kAppDataSubFolder;
  f.AUserImagesFolder = f.ALocalAppDataFolder + QStringLiteral("Images/");
  f.ANonBrimovaDomainFolder = f.AUserImagesFolder + QStringLiteral("nonbrimovadomain/");
  f.AIniFileName = f.ALocalAppDataFolder + kIniFileName;
  f.ACollectionsFileName = f.ALocalAppDataFolder + kCollectionsFileName;
  return f;
}

bool ForceDirectories(const QString& folder) {
  if (folder.isEmpty()) return false;
  // A relative folder is resolved against the current working directory.
  QDir d;
  return d.mkpath(folder) && QFileInfo(folder).isDir();
}
