#pragma once
#include <QMainWindow>

// The viewer's main window. It grows with the viewer's features; for now it is the bare frame.
class TForm1 : public QMainWindow {
  Q_OBJECT
public:
  explicit TForm1(QWidget* parent = nullptr);
};
