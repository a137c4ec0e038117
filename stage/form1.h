// The stage's main window: the room's screen, its player, channels, volume, keys, shutdown and
// the request panels. One GUI thread drives it all through timers, keys, the mouse and the media
// engine's end-of-playback signal.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QLineEdit>
#include <QRect>
#include <QSize>
#include <QSlider>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/loudness/loudness_worker.h"
#include "common/media/engine.h"
#include "common/media/position_bar.h"
#include "common/media/song_channels.h"
#include "common/media/video_window.h"
#include "stage/balancer/balancer.h"
#include "stage/dm.h"
#include "stage/services.h"

namespace ktv::lyrics {
class SongScreen;
}  // namespace ktv::lyrics

namespace ktv::stage {

class ChangeWatcher;

inline constexpr const char* kStageTitle = "Vantor卡拉OK点歌系统屏幕";

// Captions that more than one part of the window sets.
inline const QString kWelcomeCaption = QStringLiteral("欢 迎 点 歌");
inline const QString kNextSong = QStringLiteral("下一首:");
inline const QString kNoNextSong = QStringLiteral("没有下一首歌曲");
inline const QString kShowControl = QStringLiteral("显示控制(&*)");

// The screen's colours and its "黑体" face (a bold CJK sans-serif: WenQuanYi Zen Hei).
namespace look {
inline const QColor kSilver{0xC0, 0xC0, 0xC0};
inline const QColor kNavy{0x00, 0x00, 0x80};
inline const QColor kSkyBlue{0xA6, 0xCA, 0xF0};
inline const QColor kLime{0x00, 0xFF, 0x00};
inline const QColor kYellow{0xFF, 0xFF, 0x00};
inline const QColor kRed{0xFF, 0x00, 0x00};
inline const QColor kMoneyGreen{0xC0, 0xDC, 0xC0};
QFont heiFont(int pixelSize, bool bold);
// Background and text colour in every colour group; the widget paints its background.
void setColours(QWidget* w, const QColor& background, const QColor& text);
}  // namespace look

using media::SongChannels;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // screen: the size of the screen the window owns (the primary screen's in main()).
  TForm1(Tdm& dm, StageDialogs& dialogs, PowerOff& powerOff, QSize screen,
         QWidget* parent = nullptr);
  ~TForm1() override;

  Tdm& dm;
  StageDialogs& dialogs;
  PowerOff& power_off;

  // ---- Stage-wide state -----------------------------------------------------------------------
  bool playing = false;
  QString current_file;
  int channel_state = 1;
  int volume_level = 10000;
  int key_level = 0;  // the current song's key in semitones, -6 .. +6; 0 is the original key
  int idle_seconds = 0;
  int idle_counter = 0;
  QString flash_text;
  int flash_count = 0;
  int letter_state = 1;
  int list_level = 0;
  QString list_choice;
  double scale = 1.0;  // design size (800x600) to screen
  // Random play's draw: a whole number from 0 to n - 1. Seeded from the clock; tests replace it.
  std::function<int(int)> random_draw;
  // How long one slice of random play's walk may hold the GUI thread before it lets other events
  // in (it goes on right after them); tests shorten it to one song per slice.
  int random_slice_ms = 5;
  QString back_picture;  // the welcome picture loaded into `back` ("" when none)

  // ---- Media --------------------------------------------------------------------------------
  media::Engine* FilterGraph1 = nullptr;
  TBalancer* Balancer = nullptr;
  TDecoderControl* Filter1 = nullptr;
  // The title picture and lyrics of a song without video, over DSVideoWindowEx1.
  lyrics::SongScreen* song_screen = nullptr;

  // ---- Screen elements (object names as below) ------------------------------------------------
  QWidget* capture = nullptr;
  media::VideoWindow* DSVideoWindowEx1 = nullptr;
  QLabel* back = nullptr;
  QLabel* welcome = nullptr;
  QLabel* add_1 = nullptr;
  QLabel* add_2 = nullptr;
  QLabel* phone_1 = nullptr;
  QLabel* phone_2 = nullptr;
  QLabel* flat_home = nullptr;
  QLabel* next_song_name = nullptr;
  QLabel* flash_3 = nullptr;
  QLabel* Panel2 = nullptr;
  media::PositionBar* DSTrackBar1 = nullptr;
  std::array<QLabel*, 28> v{};  // v1 .. v28 (v[0] is v1)

  // Queue panel.
  QWidget* song_queue_panel = nullptr;
  QLabel* song_queue_had = nullptr;
  QTableWidget* song_queue = nullptr;
  QMenu* suiPopupMenu2 = nullptr;

  // Code panel.
  QWidget* play_number_Panel = nullptr;
  QLabel* play_number_had = nullptr;
  QLineEdit* number = nullptr;
  QPushButton* play_number_Button = nullptr;

  // Initials panel.
  QWidget* Play_Letter_panel = nullptr;
  QLabel* letter_head = nullptr;
  QLineEdit* letter = nullptr;
  QPushButton* letter_button = nullptr;

  // List panels.
  QWidget* play_name_panel = nullptr;
  QLabel* play_name_had = nullptr;
  QListWidget* play_name = nullptr;
  QWidget* play_star_Panel = nullptr;
  QLabel* play_star_had = nullptr;
  QListWidget* play_star = nullptr;
  QWidget* play_class_panel = nullptr;
  QLabel* play_class_had = nullptr;
  QListWidget* play_class = nullptr;
  QWidget* play_lang_panel = nullptr;
  QLabel* play_lang_had = nullptr;
  QListWidget* play_lang = nullptr;

  // Pop-up menu and its items (QAction object names as below).
  QMenu* suiPopupMenu1 = nullptr;
  QAction *N1 = nullptr, *L1 = nullptr, *N2 = nullptr, *N3 = nullptr, *N4 = nullptr, *N5 = nullptr;
  QAction *N7 = nullptr, *N8 = nullptr;
  QAction* N31 = nullptr;
  QAction *N10 = nullptr, *N11 = nullptr, *N12 = nullptr, *A2 = nullptr, *S1 = nullptr;
  QAction *N14 = nullptr, *N15 = nullptr, *N16 = nullptr;
  QAction *N28 = nullptr, *N29 = nullptr, *N30 = nullptr;
  QAction *P1 = nullptr, *N19 = nullptr, *N22 = nullptr, *A1 = nullptr;
  QAction *N25 = nullptr, *O1 = nullptr, *N18 = nullptr;
  QAction *N23 = nullptr, *N24 = nullptr;

  // Timers.
  QTimer* Timer_song_queue = nullptr;
  QTimer* Timer_sj = nullptr;
  QTimer* Timer_flash = nullptr;
  QTimer* Timer_enter = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* Timer_flash_vol = nullptr;

  // ---- Start-up, screen, idle screen -----------------------------------------------------------
  void FormCreate();
  void FormShow();
  void FormClose();
  void open_disp();
  void close_disp();
  void SetTaskBarVisible(bool show);
  void Timer_flashTimer();
  void Timer_enterTimer();
  void Timer1Timer();
  void flash(const QString& text);  // sets the flash text and enables Timer_flash
  static void enableTimer(QTimer* t);  // enabling a running timer does not restart it

  // ---- Player ---------------------------------------------------------------------------------
  // fromQueue: the start takes the queue's current row away (queue and random starts); a file
  // opened by hand leaves the waiting requests alone.
  // channels: where the song's record puts the vocal and the accompaniment (none for a file
  // opened by hand).
  void PlayFile(const QString& path, bool fromQueue = true, const SongChannels& channels = {});
  void Timer_song_queueTimer();
  void Timer_sjTimer();
  void FilterGraph1GraphComplete();
  void FilterGraph1Error(const QString& message);
  void N19Click();
  // N19's deletion of the song that plays, once it is decided (no question asked); nothing when
  // nothing plays.
  void delete_current_song();
  void N22Click();
  void P1Click();
  // P1's caption offers 继续: the song that plays is paused.
  bool paused() const;
  void A1Click();
  void O1Click();
  void N7Click();
  void N23Click();
  void N24Click();
  void refreshQueueGrid();
  // Runs a queue panel key (N23, N24) on the row with this ID, as if the operator had chosen it,
  // and gives the operator's own choice back afterwards. False, and nothing run, when the queue
  // (read again first if another program changed it) has no such row.
  bool on_queue_row(std::int64_t id, void (TForm1::*key)());
  // The ID of the queue's last row (the one just appended); 0 when there is none.
  std::int64_t last_queue_id() const;
  // What the stage keeps of a waiting row beyond the table: the phone that asked for it (its
  // address as the phone server counts addresses; "" for the keypad, the desk or a list).
  // Kept under the row's ID; N24, which writes every row again under a new ID, carries each
  // note over to the row's new ID.
  struct QueueNote {
    std::string phone;
  };
  std::unordered_map<std::int64_t, QueueNote> queue_notes;
  // What plays, as the song screen names it (set at every start): the library song's code (none
  // for a file opened by hand), title and singer.
  struct NowPlaying {
    std::optional<std::int64_t> song_n;
    QString title, singer;
  };
  NowPlaying now_playing;
  // Tells the song screen of a song being started (title and singer from the library).
  void song_screen_start(const QString& path, bool fromQueue);
  // Reads the queue table again when another program has changed it since the last look
  // (checked each second by the queue timer and the clock).
  void follow_queue_table();
  // ---- Changes other programs make on a server venue (stage/form1_changes.cpp) -----------------
  // Told by the server as they happen; nullptr on a venue of files, where the data versions are
  // checked each second instead.
  ChangeWatcher* change_watcher = nullptr;
  void watch_changes();  // makes change_watcher where the venue is on a server
  // The room's queue changed: read again at once, and a waiting room starts its new head now.
  void queue_table_changed();
  // The library changed (at most once per 5 s): random play's copy is read again.
  void library_changed();
  // Appends a queue entry and posts it at once (nothing half-written is left on failure).
  void append_queue_entry(const std::string& number, const std::string& song_name,
                          const std::string& song_path);
  // The storage folder of the current song of `song` (the library query when not given): d_path
  // of the storage row at position dest_d, walking the rows from the first; nullopt when no row
  // has that position. A dest_d that is not a whole number fails (store::Error).
  std::optional<QString> current_song_folder(const store::Dataset* song = nullptr);
  // True while a random-play walk is under way between other events.
  bool random_walk_running() const;

  // ---- Loudness leveling ------------------------------------------------------------------------
  // A song start's leveling: the gain that brings the file's stored figure to the common
  // loudness (none for a song not measured, or with leveling off in the venue's settings).
  // The venue's server out of reach (form1_outage.cpp): the song plays on, random play goes on
  // from the copy it holds, requests fail with their message, and the window connects again by
  // itself every second; then it reads its datasets again.
  QLabel* server_note = nullptr;  // the steady note while the server is out of reach
  QTimer* Timer_reconnect = nullptr;
  bool server_lost() const { return server_lost_; }
  // Where a statement failed: when the window's server connection is lost, the outage begins
  // (if it has not) and true; false for any other failure.
  bool note_server_lost();
  void server_connection_lost();
  void Timer_reconnectTimer();
  // The answer to a request that the outage refused: flashed, never reported as queued.
  void request_failed_server_lost();
  // Deletes the queue's head row (committed at once) before its song starts: false, and nothing
  // to start, when it could not be deleted. When the connection broke under the delete, whether
  // it was committed is unknown: once the server is back, a row that is gone was taken, and its
  // song starts next (unsure_head_, taken_by_outage_).
  bool take_queue_head();
  // After a reconnection: the unsure head row's song is taken when its row is gone.
  void settle_unsure_head();
  // A queue entry taken (its row deleted) starts: the queue timer rests until it ends.
  void start_queued_song(const QString& path, const SongChannels& channels);

  void apply_loudness_leveling(const QString& path);
  // The end of a song: one played whole without a figure is measured in the background, so a
  // library gets measured by being played.
  void measure_after_whole_song();
  // The background measurement, made at the first song it measures.
  loudness::LoudnessWorker* loudness_worker = nullptr;

  // ---- Channels -------------------------------------------------------------------------------
  void N10Click();
  void A2Click();
  void S1Click();
  void SetAudio(int mode);

  // ---- 原唱/伴唱 -------------------------------------------------------------------------------
  // The room's choice: false 伴唱 (the accompaniment, at start-up), true 原唱 (the original
  // vocal). Held from song to song; applied at every start of a song whose record maps it.
  bool guide_vocal = false;
  void N31Click();  // F11: toggles the room's choice, flashes it and applies it to the song
  // The streams of the song that starts are known: its mapping is applied, or, when it does not
  // fit the file, ignored with one line on standard error.
  void FilterGraph1AudioStreamsKnown(int count);
  // The record of a queue entry's song: the first library song with the entry's code whose file
  // is the entry's path; none when there is no such song.
  SongChannels queued_song_channels(const std::string& number, const QString& path);
  const SongChannels& current_song_channels() const { return current_channels_; }
  // The mapping of the dataset's current song.
  static SongChannels song_channels_of(const store::Dataset& song);

  // ---- Volume ---------------------------------------------------------------------------------
  void N14Click();
  void N15Click();
  void N16Click();
  // The room's volume as the volume keys step it, 0..56 (the bar lights half as many of its 28).
  int volume_step() const;
  void vol_manager(int level);
  void open_vol();
  void disp_vol();
  void Timer_flash_volTimer();

  // ---- Key ------------------------------------------------------------------------------------
  void N28Click();  // a semitone up
  void N29Click();  // a semitone down
  void N30Click();  // back to the original key
  void set_key(int key);  // applies and flashes a key within range

  // ---- Keys and shutdown ------------------------------------------------------------------------
  void FormKeyDown(int key, bool keypad);
  void FormKeyPress(QChar ch);
  void song_queueKeyDown(int key);
  void N8Click();
  void N18Click();
  void DSVideoWindowEx1MouseMove(int y);
  void N25Click();

  // ---- Request by code ----------------------------------------------------------------------
  void N1Click();
  void play_number_ButtonKeyPress(QChar ch);
  // Queues the library query's current song; separator " " (code, initials) or "" (lists).
  // Returns true when an entry was posted. The library query goes back to the whole library,
  // except after a failure with keepMatchesOnFailure (it then stays on the current song).
  bool queue_library_song(const QString& separator, bool keepMatchesOnFailure = false);
  // The same for the current song of any song query: the entry, the flash and the caption; the
  // library query is not touched.
  bool queue_song(const store::Dataset& song, const QString& separator);
  void update_next_song_caption();

  // ---- Request from a guest's phone ---------------------------------------------------------
  // The library song with this code, queued by the same procedure as the keypad's and announced
  // as "手机点歌：" + title. The lookup is a query of its own: what the request panels show and
  // browse stays as it was.
  struct PhoneRequest {
    bool found = false;        // a song has this code
    bool queued = false;       // a queue entry was posted
    QString title;
    std::int64_t queue_id = 0; // ID of the new queue entry
    bool server_lost = false;  // the venue's server is out of reach: nothing was queued
  };
  // phone: the asking phone's address, noted as the row's (queue_notes).
  PhoneRequest phone_request(std::int64_t song_n, const std::string& phone = {});

  // ---- Request by initials --------------------------------------------------------------------
  void L1Click();
  void letter_buttonKeyPress(QChar ch);
  void letter_buttonKeyDown(int key);
  void set_letter_widths(int width);
  void show_letter_song();

  // ---- Request lists --------------------------------------------------------------------------
  void N4Click();
  void N2Click();
  void N5Click();
  void N3Click();
  void play_nameKeyPress(QChar ch);
  void play_starKeyPress(QChar ch);
  void play_classKeyPress(QChar ch);
  void play_langKeyPress(QChar ch);
  void play_nameDblClick();
  void play_starDblClick();
  void play_classDblClick();
  void play_langDblClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  void buildScreen();
  void buildMenus();
  void buildQueuePanel();
  void buildRequestPanels();  // code, initials and list panels
  int px(int designPixels) const;  // design pixels scaled to the screen
  // A width the request panels set while they run: as given on the screens with a design scale
  // of their own, scaled (like the fonts) on a screen filled by its height.
  int design_width(int designPixels) const;
  // How far the design's 800 columns are moved right to sit in the middle of a wider screen
  // filled by its height (0 otherwise).
  int centre_offset() const;
  void show_back_picture();  // the loaded picture over the whole window, its aspect kept
  // A design rectangle on the screen; rightAnchored keeps its distance to the right edge.
  QRect place(int left, int top, int width, int height, bool rightAnchored = false) const;
  void buildBottomStrip();  // position bar and volume bar
  void buildSongScreen();
  void finishStacking();
  bool loadBackPicture(const QString& fileName);  // false (and the message) when it fails

  SongChannels current_channels_;  // the record's mapping of the song that plays
  bool channels_applied_ = false;  // ... and it fits the file: the room's choice is applied
  void apply_vocal_choice();       // the room's choice on the song that plays

  QPixmap back_source_;      // the welcome picture as loaded
  qint64 song_screen_picture_ = 0;  // cache key of the picture the song screen was given
  QSize screen_;             // the screen the window owns
  bool fills_screen_ = false;  // a screen size without its own design scale
  bool closing_ = false;
  int song_starts_ = 0;         // counts PlayFile calls: which song a question asked about
  bool unplayable_flash_ = false;  // "歌曲文件无法播放" is being flashed; the queue waits for it
  // The queue entry the operator had selected was removed by another program: nothing is
  // selected until the operator chooses again.
  bool queue_selection_gone_ = false;
  bool server_lost_ = false;  // see server_lost()
  // The queue entry take_queue_head() took, until its song starts (the song screen names it).
  struct QueueEntry {
    QString number, song_name, song_path;
  };
  std::optional<QueueEntry> taken_entry_;
  // The head row whose delete the broken connection may or may not have committed (its ID and
  // entry), until the server is back; then, when the row is gone, its entry is taken and starts
  // at the next turn of the queue.
  std::optional<std::pair<std::int64_t, QueueEntry>> unsure_head_;
  std::optional<QueueEntry> taken_by_outage_;
  // N24's last run: each row's old ID and the ID it was written again under.
  std::vector<std::pair<std::int64_t, std::int64_t>> queue_renumbered_;
  void make_server_note();
  bool song_has_figure_ = false;   // the current song's loudness figure was found at its start

  // Random play's walk over its own library query: from the drawn position to the last song.
  struct RandomWalk {
    bool active = false;
    int position = 0;  // the next library position to look at
    int rows = 0;
    QString path;      // one path text for the whole walk
    std::shared_ptr<store::Dataset> lib;  // the copy of the library it walks, to its end
  };
  RandomWalk random_walk_;
  std::int64_t queue_version_ = 0;  // the manager file's data version when the queue was read
  void random_walk_step();  // walks one slice; schedules the next one when time is up
  // The folder of the storage row at position dest (walking the rows from the first); nullopt
  // when no row has that position.
  std::optional<QString> storage_folder(std::int64_t dest);

  // Request panels' private helpers go below this line.
  // Drag-move of the entry panels: a mouse movement with the left button held over the panel or
  // its header moves the panel with the pointer.
  void play_number_PanelMouseMove(QWidget* panel, QMouseEvent* e);
  void Play_Letter_panelMouseMove(QWidget* panel, QMouseEvent* e);
  void request_panel_press(QWidget* panel, QMouseEvent* e);
  void request_panel_drag(QWidget* panel, QMouseEvent* e);
  QPoint request_drag_origin;        // pointer position (global) at the last press on a panel
  QPoint request_drag_panel_origin;  // the panel's position at that press
  QWidget* request_drag_panel = nullptr;

  // A lookup: the library query replaced by q, opened on its first row; the storage query on its
  // first row.
  void look_up(store::Query q);
  // The library query back on the whole library, on its first row.
  void restore_library_query();
  // The full path of Video CD track 1..20 below vcd_path, found whatever the letter case of the
  // folder and file names; empty when the track is not there.
  QString vcd_track_path(int track) const;

  // The four request lists. which: 1 word count, 2 singer, 3 category, 4 language (the first-level
  // value of list_level; the second level is ten times it plus one).
  struct RequestList {
    QWidget* panel;
    QLabel* header;
    QListWidget* list;
    const char* file;  // list file inside output/
    int first;         // list_level at the first level
    int second;        // list_level at the second level
    bool sortedFirst;  // the first level is sorted (all but the word-count list)
  };
  RequestList request_list(int which) const;
  void open_request_list(int which);
  // Reads the list file into the list as its first level; false (and the message) when missing.
  bool load_request_first_level(const RequestList& r);
  void request_list_key(int which, QChar ch);
  void request_list_choose(int which);
  void request_list_choose_title(const RequestList& r, const QString& title);
  // Fills a list with lines, in file order or sorted; nothing selected afterwards.
  static void fill_request_list(QListWidget* list, const std::vector<std::string>& lines,
                                bool sorted);
  void report_missing_list_file(const std::string& path);
  void hide_request_panels_except(QWidget* keep);
  void set_word_count_widths(int position);
};

}  // namespace ktv::stage
