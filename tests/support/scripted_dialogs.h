// A stand-in for a program's dialogs in tests: scripted answers, every dialog recorded.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/dialogs/dialogs.h"

namespace ktv::test {

class ScriptedDialogs : public ktv::dialogs::Dialogs {
 public:
  struct Shown { QString kind, caption, text; };
  std::vector<Shown> shown;                       // every dialog, in order
  std::deque<bool> yesNoAnswers;                  // default when empty: No
  std::deque<std::optional<QString>> passwords;   // default when empty: cancelled
  std::deque<std::optional<QString>> files;       // open and save dialogs; default: cancelled
  std::deque<std::optional<QString>> texts;       // input boxes; default when empty: cancelled
  std::deque<std::optional<QString>> folders;     // folder choosers; default when empty: cancelled
  std::deque<bool> checkAnswers;                  // check boxes of questions; default: left as shown
  QString lastOpenFolder;
  QStringList lastFilters;
  int lastSelectedFilter = -1;
  QStringList fileCaptions;  // the title of every open and save dialog, in order

  // Runs while the next yes/no question is open (once), as events would in a real dialog.
  std::function<void()> whileAsking;

  bool askYesNo(QWidget*, const QString& caption, const QString& text) override {
    shown.push_back({"yesno", caption, text});
    if (whileAsking) std::exchange(whileAsking, nullptr)();
    if (yesNoAnswers.empty()) return false;
    bool a = yesNoAnswers.front(); yesNoAnswers.pop_front(); return a;
  }
  void showMessage(QWidget*, const QString& caption, const QString& text) override {
    shown.push_back({"message", caption, text});
  }
  void showError(QWidget*, const QString& caption, const QString& text) override {
    shown.push_back({"error", caption, text});
  }
  bool askYesNoWithCheck(QWidget* parent, const QString& caption, const QString& text,
                         const QString& checkText, bool* checked) override {
    shown.push_back({"check", caption, checkText});
    if (!checkAnswers.empty()) {
      if (checked) *checked = checkAnswers.front();
      checkAnswers.pop_front();
    }
    return askYesNo(parent, caption, text);
  }
  std::optional<QString> askText(QWidget*, const QString& caption, const QString& prompt,
                                 const QString&) override {
    shown.push_back({"text", caption, prompt});
    return take(texts);
  }
  std::optional<QString> saveFile(QWidget*, const QString& startFolder, const QStringList& filters,
                                  int selectedFilter, const QString& caption = QString()) override {
    shown.push_back({"save", startFolder, filters.join("|")});
    lastOpenFolder = startFolder; lastFilters = filters; lastSelectedFilter = selectedFilter;
    fileCaptions << caption;
    return take(files);
  }
  std::optional<QString> chooseFolder(QWidget*, const QString& caption,
                                      const QString& startFolder) override {
    shown.push_back({"folder", caption, startFolder});
    lastOpenFolder = startFolder;
    return take(folders);
  }
  std::optional<QString> askPassword(QWidget*, const QString& caption, const QString& prompt) override {
    shown.push_back({"password", caption, prompt});
    return take(passwords);
  }
  std::optional<QString> openFile(QWidget*, const QString& startFolder, const QStringList& filters,
                                  int selectedFilter, const QString& caption = QString()) override {
    shown.push_back({"open", startFolder, filters.join("|")});
    lastOpenFolder = startFolder; lastFilters = filters; lastSelectedFilter = selectedFilter;
    fileCaptions << caption;
    return take(files);
  }
  // The next scripted answer, or "cancelled" when none is left.
  static std::optional<QString> take(std::deque<std::optional<QString>>& answers) {
    if (answers.empty() || !answers.front().has_value()) {
      if (!answers.empty()) answers.pop_front();
      return std::nullopt;
    }
    QString a = *answers.front();
    answers.pop_front();
    return std::optional<QString>(std::move(a));
  }
  // Texts of the message boxes shown so far (information and error boxes).
  QStringList messages() const {
    QStringList out;
    for (const auto& s : shown) if (s.kind == "message" || s.kind == "error") out << s.text;
    return out;
  }
};

}  // namespace ktv::test
