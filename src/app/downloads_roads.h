#pragma once
// Connects the main window's roads (product fetches, plain web images, local files) and its
// "Open" command to the classes that carry them out.
class TForm1;
class TTaskDialogs;

// Fills form.Roads. The fetchers live as long as those hooks; every download thread is joined
// before a fetch returns.
void InstallDownloadRoads(TForm1& form, TTaskDialogs& dialogs);
// The "Open" menu command of the image view.
void OpenImageFile(TForm1& form, TTaskDialogs& dialogs);
