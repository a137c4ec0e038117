/*
 * Builds a new file venue. initVenue runs every check first, so a refusal is thrown before
 * anything is written. It then makes sysdata/ and the output folder, draws each missing welcome
 * picture with makeWelcomePicture, and creates the song library and then the manager database.
 * venue_init turns any exception into a message and exit status 1. The join code in server.cpp
 * also uses makeWelcomePicture, without a caption.
 */
#include "tools/venue/init.h"

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QString>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "common/mediagen/mediagen.h"
#include "common/store/store.h"
#include "common/store/venue_store.h"
#include "common/text/text.h"

namespace ktv::venue {

void makeWelcomePicture(const std::string& path, int width, int height, const std::string& caption) {
  namespace fs = std::filesystem;
  QImage picture(width, height, QImage::Format_RGB32);
  QPainter painter(&picture);
  QLinearGradient gradient(0, 0, 0, height);
  gradient.setColorAt(0.0, QColor(0xff, 0xf8, 0xe7));
  gradient.setColorAt(1.0, QColor(0xf6, 0xd9, 0xa6));
  painter.fillRect(picture.rect(), gradient);
  // With a caption, the media generator's picture goes to a scratch file beside path, is read back
  // and is then removed. A horizontal strip of it is copied into a band 16% of the height,
  // starting at 77% of the height, and framed by two lines. Example for 800x600: the band is 96
  // pixels tall at y 462, taken from y 252 of a 600-high scratch picture, and the lines are max(2,
  // 600/150) = 4 pixels wide.
  if (!caption.empty()) {
    // The caption as the media generator draws it: centred on a dark picture of the same size.
    const std::string scratch = path + ".name.jpg";
    mediagen::makePicture(scratch, width, height, caption);
    const QImage name(QString::fromStdString(scratch));
    std::error_code ec;
    fs::remove(scratch, ec);
    if (name.isNull()) throw std::runtime_error("cannot read the picture " + scratch);
    const int band = height * 16 / 100;
    const QRect target(0, height * 77 / 100, width, band);
    painter.drawImage(target, name, QRect(0, (name.height() - band) / 2, width, band));
    painter.setPen(QPen(QColor(0xc8, 0x9b, 0x3c), std::max(2, height / 150)));
    painter.drawLine(0, target.top(), width, target.top());
    painter.drawLine(0, target.bottom(), width, target.bottom());
  }
  // The painter is ended first so its drawing is finished before the image is written out as JPEG
  // at quality 90.
  painter.end();
  if (!picture.save(QString::fromStdString(path), "JPEG", 90))
    throw std::runtime_error("cannot write the picture " + path);
}

void initVenue(const std::string& dir) {
  namespace fs = std::filesystem;
  const std::string start = text::withSlash(dir.empty() ? std::string(".") : dir);
  const std::string lib = store::songLibPath(start);
  const std::string mgr = store::managerPath(start);
  // ec is passed only so these existence checks do not throw. A path whose status cannot be read
  // counts as missing.
  std::error_code ec;
  // A room folder uses its server: library files beside server.conf would never be read.
  if (fs::exists(fs::symlink_status(store::serverConfPath(start), ec)))
    throw std::runtime_error(start + " is a room of a venue on a server (sysdata/server.conf): "
                             "refusing to make library files there");
  for (const std::string& f : {lib, mgr}) {
    if (fs::exists(fs::symlink_status(f, ec)))
      throw std::runtime_error("refusing to overwrite the existing database " + f);
  }
  fs::create_directories(start + "sysdata", ec);
  if (ec) throw std::runtime_error("cannot create " + start + "sysdata: " + ec.message());
  fs::create_directories(store::outputFolder(start), ec);
  if (ec) throw std::runtime_error("cannot create " + store::outputFolder(start) + ": " + ec.message());
  // The stage opens on its welcome picture: a new venue has plain ones until the operator puts
  // the venue's own in their place (those are never overwritten).
  for (const WelcomePicture& p : kWelcomePictures) {
    const std::string path = start + p.name;
    // Anything already at the path is kept, whatever kind of file it is.
    if (!fs::exists(fs::symlink_status(path, ec))) makeWelcomePicture(path, p.width, p.height);
  }
  store::createSongLib(lib);
  try {
    // The manager is made after the library. If it fails, the library just made is removed before
    // rethrowing, but the folders and pictures stay.
    store::createManager(mgr);
  } catch (...) {
    store::removeDatabase(lib);  // leave no half-made venue behind
    throw;
  }
}

}  // namespace ktv::venue

// On success, prints dir as given and the fixed list of what a venue holds.
int venue_init(const std::string& dir) {
  try {
    ktv::venue::initVenue(dir);
  } catch (const std::exception& e) {
    std::cerr << "venue init: " << e.what() << "\n";
    return 1;
  }
  std::cout << "venue init: created " << dir << " (sysdata/song_hm.db, sysdata/manager.db, output/, "
               "welcome pictures backsmal.jpg, back.jpg, backbig.jpg)\n";
  return 0;
}
