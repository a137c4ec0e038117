// Stand-ins for the stage's dialogs and power-off in tests: scripted answers, recorded calls.
// No test may ever reach the real power-off.
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stage/services.h"

namespace ktv::test {

class ScriptedDialogs : public ktv::stage::StageDialogs {
 public:
  struct Shown { QString kind, caption, text; };
  std::vector<Shown> shown;                       // every dialog, in order
  std::deque<bool> yesNoAnswers;                  // default when empty: No
  std::deque<std::optional<QString>> passwords;   // default when empty: cancelled
  std::deque<std::optional<QString>> files;       // default when empty: cancelled
  QString lastOpenFolder;
  QStringList lastFilters;
  int lastSelectedFilter = -1;

  bool askYesNo(QWidget*, const QString& caption, const QString& text) override {
    shown.push_back({"yesno", caption, text});
    if (yesNoAnswers.empty()) return false;
    bool a = yesNoAnswers.front(); yesNoAnswers.pop_front(); return a;
  }
  void showMessage(QWidget*, const QString& caption, const QString& text) override {
    shown.push_back({"message", caption, text});
  }
  std::optional<QString> askPassword(QWidget*, const QString& caption, const QString& prompt) override {
    shown.push_back({"password", caption, prompt});
    return take(passwords);
  }
  std::optional<QString> openFile(QWidget*, const QString& startFolder, const QStringList& filters,
                                  int selectedFilter) override {
    shown.push_back({"open", startFolder, filters.join("|")});
    lastOpenFolder = startFolder; lastFilters = filters; lastSelectedFilter = selectedFilter;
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
  // Texts of the message boxes shown so far.
  QStringList messages() const {
    QStringList out;
    for (const auto& s : shown) if (s.kind == "message") out << s.text;
    return out;
  }
};

class RecordingPowerOff : public ktv::stage::PowerOff {
 public:
  int requests = 0;
  std::string failWith;  // when not empty, the request fails with this message
  void powerOff() override {
    ++requests;
    if (!failWith.empty()) throw std::runtime_error(failWith);
  }
};

}  // namespace ktv::test
