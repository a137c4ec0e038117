// The real Qt dialogs: message boxes, input boxes and Qt's own file and folder dialogs.
#include "common/dialogs/dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QCoreApplication>
#include <QCheckBox>
#include <QMessageBox>

#include <cstdio>

namespace ktv::dialogs {

namespace {

// One entry of a filter list, "description|patterns" with patterns separated by ';',
// as a Qt name filter "description (pattern pattern ...)". "*.*" means every file, as it does in
// the classic filter list (on its own it would miss names without a dot).
QString toQtFilter(const QString& description, const QString& patterns) {
  QStringList globs;
  for (const QString& p : patterns.split(';', Qt::SkipEmptyParts))
    globs << (p.trimmed() == QStringLiteral("*.*") ? QStringLiteral("*") : p.trimmed());
  if (globs.isEmpty()) globs << QStringLiteral("*");
  const QString desc = description.isEmpty() ? globs.join(' ') : description;
  return desc + QStringLiteral(" (") + globs.join(' ') + QStringLiteral(")");
}

}  // namespace

// Either one "description|patterns" entry per filter, or the flat list description, patterns,
// description, patterns, ... (the form a classic filter string splits into). Both give one Qt
// name filter per pair.
QStringList qtNameFilters(const QStringList& filters) {
  QStringList out;
  bool paired = !filters.isEmpty();
  for (const QString& f : filters)
    if (!f.contains('|')) paired = false;
  if (paired) {
    for (const QString& f : filters) {
      const int bar = f.indexOf('|');
      out << toQtFilter(f.left(bar), f.mid(bar + 1));
    }
    return out;
  }
  // A single string holding the whole list, or the flat list: split every entry on '|'.
  QStringList parts;
  for (const QString& f : filters) parts << f.split('|');
  for (int i = 0; i + 1 < parts.size(); i += 2) out << toQtFilter(parts[i], parts[i + 1]);
  if (parts.size() % 2 == 1 && !parts.back().isEmpty()) out << toQtFilter(QString(), parts.back());
  return out;
}

namespace {

// Runs an open or save box from startFolder with the filter list; the file chosen, if any.
// selectedFilter counts from 1, as classic filter lists do; anything else selects the first.
std::optional<QString> runFileBox(QFileDialog& box, const QString& startFolder,
                                  const QStringList& filters, int selectedFilter) {
  if (!startFolder.isEmpty()) box.setDirectory(startFolder);
  const QStringList nameFilters = qtNameFilters(filters);
  box.setNameFilters(nameFilters);
  if (selectedFilter >= 1 && selectedFilter <= nameFilters.size())
    box.selectNameFilter(nameFilters[selectedFilter - 1]);
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = box.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

}  // namespace

bool QtDialogs::askYesNo(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

bool QtDialogs::askYesNoWithCheck(QWidget* parent, const QString& caption, const QString& text,
                                  const QString& checkText, bool* checked) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, parent);
  box.setDefaultButton(QMessageBox::Yes);
  auto* check = new QCheckBox(checkText, &box);
  check->setChecked(checked && *checked);
  box.setCheckBox(check);
  const bool yes = box.exec() == QMessageBox::Yes;
  if (checked) *checked = check->isChecked();
  return yes;
}

void QtDialogs::showMessage(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

std::optional<QString> QtDialogs::askPassword(QWidget* parent, const QString& caption,
                                                   const QString& prompt) {
  // A password is typed masked: the secret never shows on the screen.
  QInputDialog box(parent);
  box.setInputMode(QInputDialog::TextInput);
  box.setWindowTitle(caption);
  box.setLabelText(prompt);
  box.setTextEchoMode(QLineEdit::Password);
  box.setTextValue(QString());
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  return box.textValue();
}

std::optional<QString> QtDialogs::openFile(QWidget* parent, const QString& startFolder,
                                           const QStringList& filters, int selectedFilter,
                                           const QString& caption) {
  QFileDialog box(parent);
  if (!caption.isEmpty()) box.setWindowTitle(caption);
  box.setFileMode(QFileDialog::ExistingFile);
  box.setAcceptMode(QFileDialog::AcceptOpen);
  // No read-only check box; the dialog cannot rename or delete files either.
  box.setOption(QFileDialog::ReadOnly, true);
  box.setOption(QFileDialog::DontUseNativeDialog, true);  // the same dialog on every desktop
  return runFileBox(box, startFolder, filters, selectedFilter);
}

void QtDialogs::showError(QWidget* parent, const QString& caption, const QString& text) {
  // Standard error first: a run whose screen nobody watches still tells what stopped it.
  const QByteArray name = QCoreApplication::applicationName().toLocal8Bit();
  for (const QString& line : text.split(QLatin1Char('\n')))
    std::fprintf(stderr, "%s: %s\n", name.constData(), line.toLocal8Bit().constData());
  std::fflush(stderr);
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

std::optional<QString> QtDialogs::askText(QWidget* parent, const QString& caption,
                                          const QString& prompt, const QString& initial) {
  QInputDialog box(parent);
  box.setInputMode(QInputDialog::TextInput);
  box.setWindowTitle(caption);
  box.setLabelText(prompt);
  box.setTextValue(initial);
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  return box.textValue();
}

std::optional<QString> QtDialogs::saveFile(QWidget* parent, const QString& startFolder,
                                           const QStringList& filters, int selectedFilter,
                                           const QString& caption) {
  QFileDialog box(parent);
  if (!caption.isEmpty()) box.setWindowTitle(caption);
  box.setFileMode(QFileDialog::AnyFile);
  box.setAcceptMode(QFileDialog::AcceptSave);
  box.setOption(QFileDialog::DontUseNativeDialog, true);
  box.setOption(QFileDialog::DontConfirmOverwrite, true);  // the caller asks its own question
  return runFileBox(box, startFolder, filters, selectedFilter);
}

FolderChooser::FolderChooser(QWidget* parent, const QString& caption, const QString& startFolder)
    : QFileDialog(parent, caption, startFolder) {
  setFileMode(QFileDialog::Directory);
  setOption(QFileDialog::ShowDirsOnly, true);
  setOption(QFileDialog::DontUseNativeDialog, true);
}

void FolderChooser::accept() {
  // A typed folder that is not there yet is taken as typed; whoever asked decides whether to
  // make it. Everything else goes the dialog's own way.
  const QStringList chosen = selectedFiles();
  if (chosen.size() == 1 && !chosen.front().isEmpty() && !QFileInfo::exists(chosen.front())) {
    QDialog::accept();
    return;
  }
  QFileDialog::accept();
}

std::optional<QString> QtDialogs::chooseFolder(QWidget* parent, const QString& caption,
                                               const QString& startFolder) {
  FolderChooser box(parent, caption, startFolder);
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = box.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

}  // namespace ktv::dialogs
