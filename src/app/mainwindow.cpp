#include "app/mainwindow.h"

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Brimova Image Viewer"));
  resize(960, 640);
}
