// The record editor: the bound boxes, the navigators, the code lock, the initials suggestion and
// the file picker.
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QValidator>

#include "common/store/song_codes.h"
#include "common/text/text.h"
#include "librarian/song_manager.h"

namespace ktv::librarian {

using Button = dataui::Navigator::Button;

namespace {

// Refuses a CR, LF, TAB or NUL typed or pasted into a box: such a character would break the
// value's line in the song list files. The box keeps its text as it was.
class NoLineBreakers : public QValidator {
 public:
  using QValidator::QValidator;
  // Any single CR, LF, TAB or NUL anywhere in the new text rejects the whole edit, even when it
  // arrives in a longer paste. Empty text is Acceptable.
  State validate(QString& input, int&) const override {
    for (QChar c : input)
      if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QLatin1Char('\t') || c.isNull())
        return Invalid;
    return Acceptable;
  }
};

}  // namespace

void TSongManager::buildEditor(QWidget* page) {
  auto* grid = new QGridLayout(page);
  grid->setContentsMargins(6, 6, 6, 6);
  grid->setVerticalSpacing(3);
  int row = 0;
  // Each call binds one box to a song_lib field, puts its label in column 0 and the box in column
  // 1 of the current row, then advances row. It is captured by reference, so the calls after it
  // stack downward.
  auto box = [&](dataui::DataComboBox*& b, const char* name, const char* field, const QString& label) {
    b = new dataui::DataComboBox(field, page);
    b->setObjectName(QLatin1String(name));
    b->setDataSource(&dm.DataSource_song_lib);
    // The validator is owned by the box, so each box gets its own.
    b->setValidator(new NoLineBreakers(b));
    auto* l = new QLabel(label, page);
    l->setBuddy(b);
    grid->addWidget(l, row, 0);
    grid->addWidget(b, row, 1);
    ++row;
  };
  box(suiDBComboBox1, "suiDBComboBox1", "song_n", QStringLiteral("歌曲代号"));
  box(num_word, "num_word", "num_word", QStringLiteral("歌名字数"));
  box(s_name, "s_name", "s_name", QStringLiteral("歌曲名称"));
  box(suiDBComboBox4, "suiDBComboBox4", "first_line", QStringLiteral("歌名首字母"));
  box(suiDBComboBox5, "suiDBComboBox5", "ok_ch", QStringLiteral("OK声道"));
  box(suiDBComboBox6, "suiDBComboBox6", "play_channel", QStringLiteral("播放声道"));
  box(suiDBComboBox7, "suiDBComboBox7", "ok_bak", QStringLiteral("歌曲类别"));
  box(suiDBComboBox8, "suiDBComboBox8", "ok_num", QStringLiteral("唱片集"));
  box(suiDBComboBox9, "suiDBComboBox9", "dest_d", QStringLiteral("目标盘代号"));
  box(d_path, "d_path", "d_path", QStringLiteral("文件存盘位置"));
  d_path_h = new QToolButton(page);
  d_path_h->setObjectName(QStringLiteral("d_path_h"));
  d_path_h->setText(QStringLiteral("..."));
  // box() has already advanced row, so row - 1 puts the picker button in column 2 beside the
  // d_path box.
  grid->addWidget(d_path_h, row - 1, 2);
  box(suiDBComboBox11, "suiDBComboBox11", "s_star", QStringLiteral("歌星名"));
  box(suiDBComboBox12, "suiDBComboBox12", "s_lang", QStringLiteral("语种"));
  box(suiDBComboBox13, "suiDBComboBox13", "star_2nd", QStringLiteral("第二歌星名"));
  // Both channel boxes offer 1 to 8, but the boxes stay editable, so other values can still be
  // typed.
  for (int i = 1; i <= 8; ++i) {
    suiDBComboBox5->addItem(QString::number(i));
    suiDBComboBox6->addItem(QString::number(i));
  }
  // The code box starts locked. Only the double-click confirmation in suiDBComboBox1DblClick()
  // toggles it.
  suiDBComboBox1->setLocked(true);
  // In a file with several audio streams the number is a stream, in a stereo file a channel.
  suiDBComboBox6->setToolTip(QStringLiteral("原唱音轨/声道"));
  suiDBComboBox5->setToolTip(QStringLiteral("伴唱音轨/声道"));

  auto* navRow = new QHBoxLayout;
  suiDBNavigator1 = new dataui::Navigator({{Button::First, QStringLiteral("第一条")},
                                           {Button::Prior, QStringLiteral("前一条")},
                                           {Button::Next, QStringLiteral("后一条")},
                                           {Button::Last, QStringLiteral("最后一条")},
                                           {Button::Insert, QStringLiteral("增加")},
                                           {Button::Delete, QStringLiteral("删除")},
                                           {Button::Post, QStringLiteral("保存")},
                                           {Button::Cancel, QStringLiteral("不保存")}},
                                          page);
  suiDBNavigator1->setObjectName(QStringLiteral("suiDBNavigator1"));
  suiDBNavigator1->setDataSource(&dm.DataSource_song_lib);
  // A read-only login is refused before any question is asked. Otherwise the user's yes or no
  // decides.
  suiDBNavigator1->confirmDelete = [this] {
    if (refusedReadOnly()) return false;
    return dialogs.askYesNo(this, QStringLiteral("确认"), QStringLiteral("删除当前记录吗？"));
  };
  suiDBNavigator2 = new dataui::Navigator({{Button::Refresh, QStringLiteral("智能型自动导入")}}, page);
  suiDBNavigator2->setObjectName(QStringLiteral("suiDBNavigator2"));
  suiDBNavigator2->setButtonEnabled(Button::Refresh, false);
  navRow->addWidget(suiDBNavigator1, 8);
  navRow->addSpacing(6);
  navRow->addWidget(suiDBNavigator2, 1);
  // The navigator row spans all three columns. The stretch on the row below pushes spare height
  // under the fields, and column 1 stretches so the boxes widen with the window.
  grid->addLayout(navRow, row++, 0, 1, 3);
  grid->setRowStretch(row, 1);
  grid->setColumnStretch(1, 1);

  connect(suiDBNavigator1, &dataui::Navigator::clicked, this,
          [this](Button b) { suiDBNavigator1Click(b); });
  connect(suiDBNavigator2, &dataui::Navigator::clicked, this, [this] { suiDBNavigator2Click(); });
  connect(suiDBComboBox1, &dataui::DataComboBox::doubleClicked, this, [this] { suiDBComboBox1DblClick(); });
  connect(suiDBComboBox4, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox4DropDown(); });
  connect(suiDBComboBox7, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox7DropDown(); });
  connect(suiDBComboBox9, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox9DropDown(); });
  connect(suiDBComboBox11, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox11DropDown(); });
  connect(suiDBComboBox12, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox12DropDown(); });
  connect(suiDBComboBox13, &dataui::DataComboBox::dropDown, this, [this] { suiDBComboBox13DropDown(); });
  connect(num_word, &dataui::DataComboBox::dropDown, this, [this] { num_wordDropDown(); });
  connect(d_path_h, &QToolButton::clicked, this, [this] { d_path_hClick(); });
}

// ---- New record ----------------------------------------------------------------------------------

void TSongManager::suiDBNavigator1Click(Button button) {
  // Only Insert gets extra work here.
  if (button != Button::Insert) return;
  // A read-only login gets the blank row dropped and the refusal shown, and nothing is written.
  if (dm.readOnly) {
    guarded([this] { dm.ADOQuery_song_lib->last(); });  // drops the blank row the insert opened
    refusedReadOnly();
    return;
  }
  guarded([this] {
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    lib.last();  // drops the blank row the insert opened
    {
      // The code is taken where it is written: after the largest the library holds once the
      // write lock is held, so another program adding songs meanwhile never gets the same one.
      store::Connection& library = *lib.connection();
      // The transaction covers the unique-code check, the code lookup and the post, so the code is
      // taken and stored under one write lock.
      store::Transaction tx(library);
      store::requireUniqueCodes(library);
      const std::int64_t code = store::nextSongCode(library);
      lib.append();
      lib.setInt("song_n", code);
      // If the post fails, the appended row is cancelled and the error rethrown before commit.
      // Then the transaction is not committed and last_song_n keeps its old value.
      try {
        lib.post();
      } catch (...) {
        lib.cancel();
        throw;
      }
      tx.commit();
      last_song_n = code;
    }
    // Reopening reloads the query from the file, so the new record shows with what was stored. The
    // cursor then moves to the last row.
    lib.close();
    lib.open();
    lib.last();
  });
}

// ---- Song code lock ------------------------------------------------------------------------------

void TSongManager::suiDBComboBox1DblClick() {
  // The question is asked for locking and for unlocking alike. Answering no leaves the lock as it
  // is.
  if (!dialogs.askYesNo(this, QStringLiteral("确认"),
                        QStringLiteral("一般情况下,歌曲代号是不能修改,其为主要唯一代号，您是否真的要修改？")))
    return;
  suiDBComboBox1->setLocked(!suiDBComboBox1->isLocked());
}

// ---- Initials suggestion -------------------------------------------------------------------------

void TSongManager::suiDBComboBox4DropDown() {
  // With no title there is nothing to suggest, and the list is left untouched.
  const QString title = s_name->currentText();
  if (title.isEmpty()) return;
  // clear() also empties the edit text. Restoring it afterwards means the initials are offered in
  // the list but not filled in.
  const QString keep = suiDBComboBox4->currentText();
  suiDBComboBox4->clear();
  suiDBComboBox4->addItem(QString::fromStdString(text::first_line_of(title.toStdString())));
  suiDBComboBox4->setEditText(keep);
}

// ---- File picker ---------------------------------------------------------------------------------

void TSongManager::d_path_hClick() {
  guarded([this] {
    // Each entry is "label|patterns", with patterns separated by ";".
    const QStringList filters = {
        QStringLiteral("*.avi|*.avi"),   QStringLiteral("*.dat|*.dat"), QStringLiteral("*.mp3|*.mp3"),
        QStringLiteral("*.wav|*.wav"),   QStringLiteral("*.mpg|*.mpg"), QStringLiteral("*.rm|*.rm"),
        QStringLiteral("*.wmv|*.wmv"),   QStringLiteral("*.asf|*.asf"), QStringLiteral("*.rmvb|*.rmvb"),
        QStringLiteral("所有格式|*.asf;*.dat;*.mp3;*.wav;*.avi;*.swf;*.rmvb;*.wmv;*.rm;*.mpg;"
                       "*.vob;*.mkv;*.mp4;*.m4a;*.ogg;*.wma;*.flac"),
        QStringLiteral("*.*|*.*")};
    const std::optional<QString> chosen = dialogs.openFile(this, QDir::currentPath(), filters, 10);
    // Cancelling the chooser leaves the record unchanged.
    if (!chosen) return;
    // Like the platform's file dialog, the chooser leaves the current folder where the file is.
    QDir::setCurrent(QFileInfo(*chosen).absolutePath());
    const std::string f = chosen->toStdString();
    // This is checked before edit(), so nothing is changed on a closed library.
    if (!dm.ADOQuery_song_lib) throw store::Error("the song library is not open");
    store::Dataset& lib = *dm.ADOQuery_song_lib;
    // Inside a storage folder: that folder's number and the path below it.
    const SongLocation where = locateSong(storageFolders(), f);
    lib.edit();
    const text::SongPathParts& parts = where.parts;
    const std::string title = text::file_title(f);
    lib.setString("d_path", parts.d_path);
    // A file outside every storage folder leaves dest_d alone. It is set to "1" below only when it
    // is empty.
    if (where.inStorageFolder) lib.setString("dest_d", where.dest_d);
    lib.setString("s_name", title);
    // The title and its word count are always replaced from the file name, but the initials are
    // filled in only when the field is empty, so initials typed earlier are kept.
    if (lib.asString("first_line").empty()) lib.setString("first_line", text::first_line_of(title));
    lib.setInt("num_word", text::num_word(title));
    // Empty fields get the usual values; fields already filled in keep theirs.
    auto byDefault = [&](const char* field, const char* value) {
      if (lib.asString(field).empty()) lib.setString(field, value);
    };
    byDefault("ok_ch", "1");
    byDefault("ok_num", "0");
    byDefault("ok_bak", "大众歌曲");
    byDefault("play_channel", "1");
    byDefault("dest_d", "1");
    // The singer is always taken from the path, unlike star_2nd, which is only defaulted.
    lib.setString("s_star", parts.singer);
    byDefault("star_2nd", "无名氏");
    byDefault("s_lang", "国");
    lib.post();
  });
}

}  // namespace ktv::librarian
