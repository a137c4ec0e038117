// `venue demo DIR`: creates a demo venue (songs, storage, settings, generated media).
#pragma once

#include <string>

// Returns the exit status.
int venue_demo(const std::string& dir);
