/*
 * Runs the main window, which is destroyed before the QApplication it needs.
 */
#include <QApplication>

#include "app/mainwindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brimova Image Viewer"));
  TForm1 form;
  form.show();
  return app.exec();
}
