#include "app/platform/taskdialog.h"

#include <algorithm>

#include <QMessageBox>

TModalResult TMessageBoxDialogs::Show(QWidget* parent, const QString& title, const QString& text, TMsgDlgType type,
                                      TMsgDlgButtons buttons) {
  QMessageBox::Icon icon = QMessageBox::Information;
  switch (type) {
    case TMsgDlgType::mtWarning: icon = QMessageBox::Warning; break;
    case TMsgDlgType::mtError: icon = QMessageBox::Critical; break;
    case TMsgDlgType::mtInformation: icon = QMessageBox::Information; break;
    case TMsgDlgType::mtConfirmation: icon = QMessageBox::Question; break;
  }
  QMessageBox box(icon, title, text,
                  buttons == TMsgDlgButtons::mbYesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, parent);
  // A box as narrow as a short text would cut its own title in the title bar.
  box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_label { min-width: %1px; }")
                        .arg(std::max(200, box.fontMetrics().horizontalAdvance(title) + 120)));
  const int r = box.exec();
  if (buttons == TMsgDlgButtons::mbOK) return TModalResult::mrOk;
  return r == QMessageBox::Yes ? TModalResult::mrYes : TModalResult::mrNo;
}

TModalResult TScriptedDialogs::Show(QWidget*, const QString& title, const QString& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) {
  shown.push_back({title, text, type, buttons});
  TModalResult r = buttons == TMsgDlgButtons::mbOK ? TModalResult::mrOk : TModalResult::mrYes;
  if (!answers.empty()) {
    r = answers.front();
    answers.erase(answers.begin());
  }
  return r;
}
