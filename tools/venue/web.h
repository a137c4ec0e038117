// `venue web DIR on [--port N] [--pin NNNN]` and `venue web DIR off`: phone requests of a venue.
#pragma once

#include <string>
#include <vector>

// args: what follows DIR ("on" with its options, or "off"). Prints the page's address when on.
// Returns the exit status: 0 done, 1 the venue cannot be changed, 64 bad arguments.
int venue_web(const std::string& dir, const std::vector<std::string>& args);
