/*
 * Supplies the callbacks through which the collections store shows messages, asks yes/no questions
 * and asks for a collection name. One factory builds the whole set from Qt message boxes and the
 * name-entry dialog; the other starts from that set and puts task dialogs in place of the message
 * and question callbacks, so both share the same name prompt. The callbacks block until the user
 * answers in the Qt set, and they hold the parent weakly, so they may be called after it is gone.
 */
#include "app/collections_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "app/platform/taskdialog.h"

TInputForm::TInputForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("New Collection"));
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("New Collection"), this);
  QFont f = heading->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.3);
  heading->setFont(f);
  layout->addWidget(heading);
  layout->addWidget(new QLabel(QStringLiteral("Enter a collection name"), this));
  fEdit = new QLineEdit(this);
  fEdit->setToolTip(QStringLiteral("Enter the name of a collection"));
  fEdit->setPlaceholderText(QStringLiteral("Enter the name of a collection"));
  layout->addWidget(fEdit);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QStringLiteral("Ok"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  ok->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(fEdit, &QLineEdit::returnPressed, this, &QDialog::accept);
  // Wide enough for the window manager to show the whole title beside its icon and buttons
  // (the layout alone made it so narrow that the title was cut).
  const QFontMetrics title(QApplication::font("QMdiSubWindowTitleBar"));
  // A title 100 pixels wide asks for 100 * 2 + 160 = 360; up to 80 pixels the floor of 320
  // applies.
  setMinimumWidth(std::max(320, title.horizontalAdvance(windowTitle()) * 2 + 160));
}

// The text exactly as typed: it is not trimmed and may be empty, so checking the name is up to the
// caller.
std::string TInputForm::Text() const { return fEdit->text().toStdString(); }

TStoreDialogs MakeDefaultStoreDialogs(QWidget* parent) {
  // A QPointer turns null when the widget is destroyed; a box opened after that simply has no
  // parent.
  QPointer<QWidget> owner(parent);
  TStoreDialogs d;
  d.Message = [owner](const std::string& text, const std::string& title, TMsgIcon icon) {
    // An icon that is none of the three named here is shown as a warning.
    QMessageBox::Icon i = icon == TMsgIcon::Error         ? QMessageBox::Critical
                          : icon == TMsgIcon::Information ? QMessageBox::Information
                          : icon == TMsgIcon::Confirmation ? QMessageBox::Question
                                                           : QMessageBox::Warning;
    QMessageBox box(i, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok, owner.data());
    box.exec();
  };
  d.AskYesNo = [owner](const std::string& text, const std::string& title) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(text),
                    QMessageBox::Yes | QMessageBox::No, owner.data());
    // Closing the box without an answer counts as No.
    return box.exec() == QMessageBox::Yes;
  };
  d.AskCollectionName = [owner]() -> std::optional<std::string> {
    // Freed on every way out.
    auto form = std::make_unique<TInputForm>(owner.data());
    // Cancel gives no value at all, while Ok on an empty edit gives an empty string; callers can
    // tell the two apart.
    if (form->exec() != QDialog::Accepted) return std::nullopt;
    return form->Text();
  };
  return d;
}

TStoreDialogs MakeStoreDialogs(TTaskDialogs& dialogs, QWidget* parent) {
  QPointer<QWidget> owner(parent);
  // Only AskCollectionName survives from this set; the other two callbacks are replaced below.
  TStoreDialogs d = MakeDefaultStoreDialogs(parent);
  d.Message = [&dialogs, owner](const std::string& text, const std::string& title, TMsgIcon icon) {
    const TMsgDlgType type = icon == TMsgIcon::Error          ? TMsgDlgType::mtError
                             : icon == TMsgIcon::Information  ? TMsgDlgType::mtInformation
                             : icon == TMsgIcon::Confirmation ? TMsgDlgType::mtConfirmation
                                                              : TMsgDlgType::mtWarning;
    dialogs.Show(owner.data(), QString::fromStdString(title), QString::fromStdString(text), type,
                 TMsgDlgButtons::mbOK);
  };
  d.AskYesNo = [&dialogs, owner](const std::string& text, const std::string& title) {
    return dialogs.Show(owner.data(), QString::fromStdString(title), QString::fromStdString(text),
                        TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo) == TModalResult::mrYes;
  };
  return d;
}
