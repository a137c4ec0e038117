// What the stage asks of the world outside its window: dialogs and the power-off. Tests replace
// both with stand-ins; the real ones are made only in main().
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace ktv::stage {

class StageDialogs {
 public:
  virtual ~StageDialogs() = default;
  // A Yes/No message box with a question icon; true for Yes.
  virtual bool askYesNo(QWidget* parent, const QString& caption, const QString& text) = 0;
  // A message box with an OK button (information or error).
  virtual void showMessage(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The shutdown password box: masked input; nullopt when cancelled.
  virtual std::optional<QString> askPassword(QWidget* parent, const QString& caption,
                                             const QString& prompt) = 0;
  // The open-media dialog; nullopt when cancelled.
  virtual std::optional<QString> openFile(QWidget* parent, const QString& startFolder,
                                          const QStringList& filters, int selectedFilter) = 0;
};

// Real Qt dialogs.
class QtStageDialogs : public StageDialogs {
 public:
  bool askYesNo(QWidget* parent, const QString& caption, const QString& text) override;
  void showMessage(QWidget* parent, const QString& caption, const QString& text) override;
  std::optional<QString> askPassword(QWidget* parent, const QString& caption,
                                     const QString& prompt) override;
  std::optional<QString> openFile(QWidget* parent, const QString& startFolder,
                                  const QStringList& filters, int selectedFilter) override;
};

// Switches the computer off. Throws std::runtime_error("<call> failed with code <code>") when the
// request fails; on success the system ends every program.
class PowerOff {
 public:
  virtual ~PowerOff() = default;
  virtual void powerOff() = 0;
};

}  // namespace ktv::stage
