#pragma once
// The windows the collections store talks to the user through: message boxes and the
// "New Collection" name-entry window.
#include <QDialog>

#include "app/collections.h"

class QLineEdit;

// Name-entry window; Enter in the edit closes it with Ok.
class TInputForm : public QDialog {
  Q_OBJECT
public:
  explicit TInputForm(QWidget* parent = nullptr);
  QLineEdit* Edit1() const { return fEdit; }
  std::string Text() const;

private:
  QLineEdit* fEdit;
};

class TTaskDialogs;

// Message boxes and the name-entry window, owned by (and centred on) parent.
TStoreDialogs MakeDefaultStoreDialogs(QWidget* parent);
// Messages and questions through the window's task dialogs (which must outlive the store), the name
// through the name-entry window.
TStoreDialogs MakeStoreDialogs(TTaskDialogs& dialogs, QWidget* parent);
