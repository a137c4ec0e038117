// `venue demo DIR`: a small, complete venue to try the stage on. It generates a dozen karaoke
// clips (the title drawn into the picture, a sine on the left channel and a square wave on the
// right, so the channel controls can be heard) and a lyrics file beside each song without video,
// fills the library and the venue database, writes
// the list and group files that the stage's request lists read, and the three welcome pictures.
#include "tools/venue/demo.h"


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
// route), AVI and MP3 (the balancer's route); the MP3 songs have no picture and show their lyrics.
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
    {1014, "海阔天空", "黄家驹", "经典老歌", "粤语", Kind::Mp3},
};

// The demo's own words (no song's real lyrics), spread over the clip.
const char* const kDemoLines[] = {
    "欢迎来到 Vantor KTV", "这是一首示范歌曲", "歌词随着音乐一句一句亮起",
    "跟着颜色一起唱", "音乐不停 歌声不断", "谢谢您的聆听",
};

// A time tag: open "[" or "<", close "]" or ">".
std::string lrcTime(double seconds, char open, char close) {
  const int cs = int(seconds * 100 + 0.5);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d.%02d%c", open, cs / 6000, cs / 100 % 60, cs % 100,
                close);
  return buf;
}

// The lyrics file of an audio-only demo song: its title and singer, and the demo's lines spread
// over the clip; every other file has a time for each character (enhanced LRC), and every other
// file is GBK, as lyrics files in the wild are.
void writeDemoLyrics(const std::string& path, const DemoSong& s, double clipSeconds, bool gbk,
                     bool wordTimes) {
  const int n = int(std::size(kDemoLines));
  const double first = std::min(1.0, clipSeconds * 0.1);
  const double step = (clipSeconds * 0.9 - first) / n;
  std::string lrc = "[ti:";
  lrc.append(s.title).append("]\n[ar:").append(s.singer).append("]\n[by:venue demo]\n");
  for (int i = 0; i < n; ++i) {
    const double start = first + i * step;
    lrc += lrcTime(start, '[', ']');
    if (!wordTimes) {
      lrc += kDemoLines[i];
    } else {
      // One time per character (a UTF-8 sequence), spread over most of the line.
      const std::string line = kDemoLines[i];
      std::vector<std::string> chars;
      for (std::size_t k = 0; k < line.size();) {
        const unsigned char c = static_cast<unsigned char>(line[k]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        chars.push_back(line.substr(k, len));
        k += len;
      }
      const double each = step * 0.8 / double(chars.size());
      for (std::size_t k = 0; k < chars.size(); ++k)
        lrc += lrcTime(start + double(k) * each, '<', '>') + chars[k];
    }
    lrc += "\n";
  }
  lrc += lrcTime(first + n * step, '[', ']') + "\n";
  const std::string bytes = gbk ? ktv::text::toGbk(lrc) : lrc;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + path);
}

constexpr const char* kVenueName = "Vantor KTV";
constexpr const char* kGreeting = "欢迎光临 Vantor KTV";
constexpr const char* kAddress = "幸福路 88 号 3 楼";
constexpr const char* kTelephone = "0591-8888 6666";
constexpr const char* kPassword = "8888";

// The song list files (menus, list files, group files) of the whole library, written by the
// librarian's own menu writer.
int writeSongLists(const std::string& libPath, const std::string& output) {
  auto con = ktv::store::Connection::open(libPath);
  ktv::store::Dataset songs(con);
  songs.setQuery(ktv::store::queries::allSongs());
  songs.open();
  ktv::songlists::MenuReport report;
  ktv::songlists::writeMenus(
      songs, output, {std::begin(ktv::songlists::kAllMenus), std::end(ktv::songlists::kAllMenus)},
      report);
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
    int audioOnly = 0;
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
      if (s.kind == Kind::Mp3) {
        // A song without a picture gets its words on the screen from a lyrics file beside it.
        const bool gbk = audioOnly % 2 == 1;
        const std::string lrc = songsFolder + s.title + ".lrc";
        writeDemoLyrics(lrc, s, options.clipSeconds, gbk, audioOnly % 2 == 0);
        ++audioOnly;
        if (options.verbose)
          std::printf("venue demo: lyrics (%s) -> %s\n", gbk ? "GBK" : "UTF-8", lrc.c_str());
      }
    }

    for (const ktv::venue::WelcomePicture& p : ktv::venue::kWelcomePictures) {
      ktv::venue::makeWelcomePicture(start + p.name, p.width, p.height, kVenueName);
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
