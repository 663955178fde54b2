/*
 * Provides two ways to answer a message request: TMessageBoxDialogs shows a real box and waits for
 * the user, while TScriptedDialogs opens nothing, records the request and takes its reply from a
 * prepared list.
 */
#include "app/platform/taskdialog.h"

#include <algorithm>

#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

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
  // A box as narrow as a short text would cut its own title in the title bar: a spacer keeps it
  // wide enough for the title and the title bar's buttons.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(std::max(220, box.fontMetrics().horizontalAdvance(title) + 140), 0,
                                  QSizePolicy::Minimum, QSizePolicy::Expanding),
                  grid->rowCount(), 0, 1, grid->columnCount());
  const int r = box.exec();
  if (buttons == TMsgDlgButtons::mbOK) return TModalResult::mrOk;
  // Whatever result is not Yes counts as No.
  return r == QMessageBox::Yes ? TModalResult::mrYes : TModalResult::mrNo;
}

TModalResult TScriptedDialogs::Show(QWidget*, const QString& title, const QString& text, TMsgDlgType type,
                                    TMsgDlgButtons buttons) {
  // Each request is recorded before it is answered, so shown keeps the order of the calls.
  shown.push_back({title, text, type, buttons});
  TModalResult r = buttons == TMsgDlgButtons::mbOK ? TModalResult::mrOk : TModalResult::mrYes;
  // Answers are used up from the front and returned as they stand, whatever buttons were asked
  // for. Once none are left, the reply is OK or Yes.
  if (!answers.empty()) {
    r = answers.front();
    answers.erase(answers.begin());
  }
  return r;
}
