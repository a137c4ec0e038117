// Creating a venue: DIR/sysdata with both empty databases, DIR/output, and the stage's three
// welcome pictures.
#pragma once

#include <array>
#include <string>

namespace ktv::venue {

// The stage's welcome pictures in the venue folder, one for each screen size it designs for.
struct WelcomePicture {
  const char* name;
  int width, height;
};
inline constexpr std::array<WelcomePicture, 3> kWelcomePictures = {
    WelcomePicture{"backsmal.jpg", 640, 480}, WelcomePicture{"back.jpg", 800, 600},
    WelcomePicture{"backbig.jpg", 1024, 768}};

// Writes a welcome picture (JPEG): a light, warm gradient (the welcome texts are red and navy);
// with a caption, the caption white on a dark band low on the screen, where no welcome text lies.
// Throws std::runtime_error naming the file when it cannot be written.
void makeWelcomePicture(const std::string& path, int width, int height,
                        const std::string& caption = {});

// Creates DIR (if needed), DIR/sysdata/song_hm.db, DIR/sysdata/manager.db, DIR/output/ and the
// plain welcome pictures that are not there yet (a venue's own pictures are kept).
// Refuses (throws std::runtime_error, touching nothing) when either database exists already, or
// the folder is a room of a venue on a server (sysdata/server.conf).
void initVenue(const std::string& dir);

}  // namespace ktv::venue

// `venue init DIR`: prints what it did or why it refused; returns the exit status.
int venue_init(const std::string& dir);
