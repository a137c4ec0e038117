// `venue demo DIR`: creates a demo venue (songs, storage, settings, generated media).
#pragma once

#include <string>

struct DemoOptions {
  double clipSeconds = 24.0;  // length of each generated song
  bool verbose = true;        // print what was made
};

// Returns the exit status: 0 when the venue was made; 1 when DIR already holds a venue (nothing is
// changed then) or something could not be made.
int venue_demo(const std::string& dir);
int venue_demo(const std::string& dir, const DemoOptions& options);
