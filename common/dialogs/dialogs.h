// What a program asks of the person in front of it through dialogs: questions, messages, typed
// values and file or folder choices. Windows take a Dialogs& so that tests answer with
// stand-ins; the real Qt dialogs are made only in each program's main().
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace ktv::dialogs {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A Yes/No message box with a question icon; true for Yes.
  virtual bool askYesNo(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The same with a check box under the question (checkText), starting as *checked; *checked
  // holds its state when the box closes. Stand-ins without a check box leave *checked alone.
  virtual bool askYesNoWithCheck(QWidget* parent, const QString& caption, const QString& text,
                                 const QString& checkText, bool* checked) {
    (void)checkText;
    (void)checked;
    return askYesNo(parent, caption, text);
  }
  // A message box with an OK button (information).
  virtual void showMessage(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A message box with an OK button and the error icon.
  virtual void showError(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A password box: masked input that starts empty; nullopt when cancelled.
  virtual std::optional<QString> askPassword(QWidget* parent, const QString& caption,
                                             const QString& prompt) = 0;
  // A text input box starting with initial; nullopt when cancelled.
  virtual std::optional<QString> askText(QWidget* parent, const QString& caption,
                                         const QString& prompt, const QString& initial) = 0;
  // File dialogs. filters: one "description|patterns" entry per filter (patterns separated by
  // ';', "*.*" meaning every file), or the flat list description, patterns, ...; selectedFilter
  // counts from 1. caption: the dialog's title ("" for the platform's own). nullopt when
  // cancelled.
  virtual std::optional<QString> openFile(QWidget* parent, const QString& startFolder,
                                          const QStringList& filters, int selectedFilter,
                                          const QString& caption = QString()) = 0;
  virtual std::optional<QString> saveFile(QWidget* parent, const QString& startFolder,
                                          const QStringList& filters, int selectedFilter,
                                          const QString& caption = QString()) = 0;
  // A folder chooser opening at startFolder; the person may also type a folder's path, one that
  // does not exist yet included (the caller decides what to do with it).
  virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& caption,
                                              const QString& startFolder) = 0;
};

// The real Qt dialogs (Qt's own file dialog on every desktop).
class QtDialogs : public Dialogs {
 public:
  bool askYesNo(QWidget* parent, const QString& caption, const QString& text) override;
  bool askYesNoWithCheck(QWidget* parent, const QString& caption, const QString& text,
                         const QString& checkText, bool* checked) override;
  void showMessage(QWidget* parent, const QString& caption, const QString& text) override;
  void showError(QWidget* parent, const QString& caption, const QString& text) override;
  std::optional<QString> askPassword(QWidget* parent, const QString& caption,
                                     const QString& prompt) override;
  std::optional<QString> askText(QWidget* parent, const QString& caption, const QString& prompt,
                                 const QString& initial) override;
  std::optional<QString> openFile(QWidget* parent, const QString& startFolder,
                                  const QStringList& filters, int selectedFilter,
                                  const QString& caption = QString()) override;
  std::optional<QString> saveFile(QWidget* parent, const QString& startFolder,
                                  const QStringList& filters, int selectedFilter,
                                  const QString& caption = QString()) override;
  std::optional<QString> chooseFolder(QWidget* parent, const QString& caption,
                                      const QString& startFolder) override;
};

// The folder chooser of QtDialogs: Qt's own folder dialog, which also takes a typed path of a
// folder that does not exist yet (Qt's dialog alone refuses it).
class FolderChooser : public QFileDialog {
 public:
  FolderChooser(QWidget* parent, const QString& caption, const QString& startFolder);
  void accept() override;
};

// The Qt name filters for a filter list as Dialogs takes it ("*.*" becomes "*", so names without
// a dot are listed too).
QStringList qtNameFilters(const QStringList& filters);

}  // namespace ktv::dialogs
