// `venue web DIR on [--port N] [--pin NNNN]`, `venue web DIR off`, `venue web DIR rotate` and
// `venue web DIR remote on|off|all`: phone requests of a venue. A PIN given is fixed (kept at
// every start of the stage); rotate asks a running stage for a new room key (and PIN, unless
// fixed); remote says what phones may do beyond requesting songs (see webconfig::RemoteMode).
#pragma once

#include <string>
#include <vector>

// args: what follows DIR ("on" with its options, "off", "rotate" or "remote" and its word). Prints the page's address
// when on, never a secret.
// Returns the exit status: 0 done, 1 the venue cannot be changed, 64 bad arguments.
int venue_web(const std::string& dir, const std::vector<std::string>& args);
