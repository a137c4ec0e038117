// `venue demo DIR`: a small, complete venue to try the stage on. It generates a dozen karaoke
// clips (the title drawn into the picture, a sine on the left channel and a square wave on the
// right, so the channel controls can be heard), fills the library and the venue database, writes
// the list and group files that the stage's request lists read, and the three welcome pictures.
#include "tools/venue/demo.h"

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/mediagen/mediagen.h"
#include "common/security/password.h"
#include "common/songlists/menus.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "tools/venue/init.h"

namespace fs = std::filesystem;

namespace {

using ktv::mediagen::Kind;

struct DemoSong {
  int code;
  const char* title;
  const char* singer;
  const char* category;
  const char* language;
  Kind kind;
};

// A mix of the kinds a venue holds: Video CD tracks and MPEG-1 files (the decoder's channel
// route), AVI and MP3 (the balancer's route).
const DemoSong kSongs[] = {
    {1001, "月亮代表我的心", "邓丽君", "经典老歌", "国语", Kind::Mpg},
    {1002, "忘情水", "刘德华", "流行歌曲", "国语", Kind::Dat},
    {1003, "甜蜜蜜", "邓丽君", "经典老歌", "国语", Kind::Avi},
    {1004, "朋友", "周华健", "流行歌曲", "国语", Kind::Mp3},
    {1005, "后来", "刘若英", "流行歌曲", "国语", Kind::Mpg},
    {1006, "童话", "光良", "流行歌曲", "国语", Kind::Dat},
    {1007, "青花瓷", "周杰伦", "中国风", "国语", Kind::Avi},
    {1008, "小幸运", "田馥甄", "影视金曲", "国语", Kind::Mp3},
    {1009, "千千阙歌", "陈慧娴", "经典老歌", "粤语", Kind::Mpg},
    {1010, "吻别", "张学友", "经典老歌", "国语", Kind::Dat},
    {1011, "演员", "薛之谦", "流行歌曲", "国语", Kind::Avi},
    {1012, "稻香", "周杰伦", "流行歌曲", "国语", Kind::Mpg},
    {1013, "爱拼才会赢", "叶启田", "经典老歌", "闽南语", Kind::Mp3},
};

constexpr const char* kVenueName = "Vantor KTV";
constexpr const char* kGreeting = "欢迎光临 Vantor KTV";
constexpr const char* kAddress = "幸福路 88 号 3 楼";
constexpr const char* kTelephone = "0591-8888 6666";
constexpr const char* kPassword = "8888";

// A welcome picture: a light, warm gradient (the welcome texts are red and navy) with the venue's
// name, white on a dark band, low on the screen where no welcome text lies.
void makeWelcomePicture(const std::string& path, int width, int height) {
  // The name as the media generator draws it: centred on a dark picture of the same size.
  const std::string scratch = path + ".name.jpg";
  ktv::mediagen::makePicture(scratch, width, height, kVenueName);
  const QImage name(QString::fromStdString(scratch));
  std::error_code ec;
  fs::remove(scratch, ec);
  if (name.isNull()) throw std::runtime_error("cannot read the picture " + scratch);

  QImage picture(width, height, QImage::Format_RGB32);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, height);
  gradient.setColorAt(0.0, QColor(0xff, 0xf8, 0xe7));
  gradient.setColorAt(1.0, QColor(0xf6, 0xd9, 0xa6));
  painter.fillRect(picture.rect(), gradient);
  const int band = height * 16 / 100;
  const QRect target(0, height * 77 / 100, width, band);
  painter.drawImage(target, name, QRect(0, (name.height() - band) / 2, width, band));
  painter.setPen(QPen(QColor(0xc8, 0x9b, 0x3c), std::max(2, height / 150)));
  painter.drawLine(0, target.top(), width, target.top());
  painter.drawLine(0, target.bottom(), width, target.bottom());
  painter.end();
  if (!picture.save(QString::fromStdString(path), "JPEG", 90))
    throw std::runtime_error("cannot write the picture " + path);
}

// The song list files (menus, list files, group files) of the whole library, written by the
// librarian's own menu writer.
int writeSongLists(const std::string& libPath, const std::string& output) {
  auto con = ktv::store::Connection::open(libPath);
  ktv::store::Dataset songs(con);
  songs.setQuery(ktv::store::queries::allSongs());
  songs.open();
  ktv::songlists::MenuReport report;
  for (ktv::songlists::Menu menu : ktv::songlists::kAllMenus)
    ktv::songlists::writeMenu(songs, output, menu, report);
  songs.close();
  return report.groupFiles;
}

void fillLibrary(const std::string& libPath) {
  auto con = ktv::store::Connection::open(libPath);
  ktv::store::Dataset songs(con);
  songs.setQuery(ktv::store::queries::allSongs());
  songs.open();
  for (const DemoSong& s : kSongs) {
    songs.append();
    songs.setInt("song_n", s.code);
    songs.setString("dest_d", "1");
    songs.setString("d_path", std::string(s.title) + ktv::mediagen::extension(s.kind));
    songs.setString("s_name", s.title);
    songs.setString("s_star", s.singer);
    songs.setString("ok_ch", "1");
    songs.setString("ok_num", "0");
    songs.setString("ok_bak", s.category);
    songs.setString("first_line", ktv::text::first_line_of(s.title));
    songs.setInt("play_channel", 1);
    songs.setString("star_2nd", "");
    songs.setString("s_lang", s.language);
    songs.setInt("num_word", ktv::text::num_word(s.title));
    songs.post();
  }
  songs.close();
}

void fillManager(const std::string& managerPath, const std::string& songsFolder,
                 const std::string& vcdFolder) {
  auto con = ktv::store::Connection::open(managerPath);
  ktv::store::Dataset storage(con);
  storage.setQuery(ktv::store::queries::storageFolders());
  storage.open();
  storage.append();
  storage.setString("d_path", songsFolder);
  storage.post();
  storage.close();

  ktv::store::Dataset settings(con);
  settings.setQuery(ktv::store::queries::settings());
  settings.open();
  settings.append();
  settings.setString("closewindows", ktv::security::hash_password(kPassword));
  settings.setString("open_face_wellcome", kGreeting);
  settings.setString("open_face_add", kAddress);
  settings.setString("open_face_telephone", kTelephone);
  settings.setBool("play_option", true);
  settings.setString("vcd_path", vcdFolder);
  settings.post();
  settings.close();
}

}  // namespace

int venue_demo(const std::string& dir) { return venue_demo(dir, DemoOptions{}); }

int venue_demo(const std::string& dir, const DemoOptions& options) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(dir), ec);
  if (ec || root.empty()) {
    std::fprintf(stderr, "venue demo: %s is not a usable folder\n", dir.c_str());
    return 1;
  }
  const std::string start = ktv::text::withSlash(root.string());
  const std::string libPath = ktv::store::songLibPath(start);
  const std::string managerPath = ktv::store::managerPath(start);
  if (fs::exists(fs::symlink_status(libPath, ec)) || fs::exists(fs::symlink_status(managerPath, ec))) {
    std::fprintf(stderr,
                 "venue demo: %s already holds a venue (sysdata/ has its databases); "
                 "nothing was changed\n",
                 start.c_str());
    return 1;
  }

  const std::string songsFolder = start + "songs/";
  const std::string vcdFolder = start + "vcd/";  // no disc in the drive
  const std::string output = ktv::store::outputFolder(start);
  bool databasesMade = false;
  try {
    fs::create_directories(songsFolder);
    fs::create_directories(output);

    // Media first: the databases appear last, so a run that fails part-way can simply be repeated.
    int n = 0;
    for (const DemoSong& s : kSongs) {
      ktv::mediagen::ClipOptions clip;
      clip.seconds = options.clipSeconds;
      clip.width = 352;
      clip.height = 288;
      clip.title = std::string(s.title) + "  " + s.singer;
      clip.leftHz = 330.0 + 20.0 * n;   // the guide "vocal": a sine on the left channel
      clip.rightHz = 165.0 + 10.0 * n;  // the "backing": a square wave on the right channel
      const std::string file = songsFolder + s.title + ktv::mediagen::extension(s.kind);
      ktv::mediagen::makeClip(file, s.kind, clip);
      ++n;
      if (options.verbose)
        std::printf("venue demo: song %d %s (%s) -> %s\n", s.code, s.title, s.singer, file.c_str());
    }

    struct Picture { const char* name; int width, height; };
    for (const Picture& p : {Picture{"backsmal.jpg", 640, 480}, Picture{"back.jpg", 800, 600},
                             Picture{"backbig.jpg", 1024, 768}}) {
      makeWelcomePicture(start + p.name, p.width, p.height);
      if (options.verbose)
        std::printf("venue demo: welcome picture %s%s (%dx%d)\n", start.c_str(), p.name, p.width,
                    p.height);
    }

    ktv::venue::initVenue(start);  // both empty databases, made as `venue init` makes them
    databasesMade = true;
    fillLibrary(libPath);
    fillManager(managerPath, songsFolder, vcdFolder);
    const int groups = writeSongLists(libPath, output);
    if (options.verbose)
      std::printf("venue demo: song menus, list files and %d group files in %s\n", groups,
                  output.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "venue demo: %s\n", e.what());
    if (databasesMade) {
      // A half-filled venue would be refused next time: take its databases away again.
      ktv::store::removeDatabase(libPath);
      ktv::store::removeDatabase(managerPath);
    }
    return 1;
  }

  if (options.verbose) {
    std::printf("venue demo: library %s with %zu songs (codes %d to %d)\n", libPath.c_str(),
                std::size(kSongs), kSongs[0].code, kSongs[std::size(kSongs) - 1].code);
    std::printf("venue demo: venue database %s (storage folder %s, shutdown password %s)\n",
                managerPath.c_str(), songsFolder.c_str(), kPassword);
    std::printf("venue demo: start the stage in %s\n", start.c_str());
  }
  return 0;
}
