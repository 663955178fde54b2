#pragma once
// The viewer's folders: its own data folder under the user's data folder (XDG), the image
// folders inside it, the settings and collections files, and the desktop.
#include <QString>
#include <stdexcept>

// The user's data folder ($XDG_DATA_HOME, by default ~/.local/share) with a trailing "/".
// Throws std::runtime_error "Could not find LocalAppData folder location." when there is none.
QString GetLocalAppDataFolder();
// The desktop folder with a trailing "/". Throws "Could not find Documents folder location.".
QString GetDesktopFolder();

// Relative to the user's data folder.
inline const QString kAppDataSubFolder = QStringLiteral("Brimova/BrimovaViewer/");
inline const QString kIniFileName = QStringLiteral("BrimovaViewer.ini");
inline const QString kCollectionsFileName = QStringLiteral("Brimova.xml");

struct TViewerFolders {
  QString ALocalAppDataFolder;      // <data>/Brimova/BrimovaViewer/
  QString AUserImagesFolder;        // + "Images/"
  QString ANonBrimovaDomainFolder;  // + "Images/nonbrimovadomain/"
  QString AIniFileName;             // + "BrimovaViewer.ini"
  QString ACollectionsFileName;     // + "Brimova.xml"
};
// The layout under the current data folder (throws as GetLocalAppDataFolder).
TViewerFolders ViewerFolders();

// Creates a folder with its missing parents; true when it exists afterwards.
bool ForceDirectories(const QString& folder);
