#pragma once
// Task dialogs: a title, a text, an icon and OK or Yes/No buttons. Windows ask through this
// interface so that tests can script the answers instead of clicking.
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum class TMsgDlgButtons { mbOK, mbYesNo };
enum class TModalResult { mrOk, mrYes, mrNo };

class TTaskDialogs {
public:
  virtual ~TTaskDialogs() = default;
  virtual TModalResult Show(QWidget* parent, const QString& title, const QString& text, TMsgDlgType type,
                            TMsgDlgButtons buttons) = 0;
};

// The real dialogs (QMessageBox, modal).
class TMessageBoxDialogs : public TTaskDialogs {
public:
  TModalResult Show(QWidget* parent, const QString& title, const QString& text, TMsgDlgType type,
                    TMsgDlgButtons buttons) override;
};

// Records every dialog and answers from a queue (Yes, or OK, when the queue is empty).
class TScriptedDialogs : public TTaskDialogs {
public:
  struct Shown {
    QString title, text;
    TMsgDlgType type;
    TMsgDlgButtons buttons;
  };
  TModalResult Show(QWidget* parent, const QString& title, const QString& text, TMsgDlgType type,
                    TMsgDlgButtons buttons) override;
  std::vector<Shown> shown;
  std::vector<TModalResult> answers;  // taken from the front
};
