// The librarian's command line, for a venue managed over a remote shell:
//
//   librarian import DIR       the smart folder import of DIR (--loudness: then measure it)
//   librarian loudness         measure the loudness of every song not yet measured
//   librarian menus            all five song menus of the whole library
//   librarian channels         原唱/伴唱 of songs imported before from their audio streams
//   librarian backup FILE      back the library up (FILE's name with ".db")
//   librarian restore FILE     replace the library by FILE            (needs --yes)
//   librarian merge FILE       append FILE's songs to the library
//   librarian --help
//
// Run in the venue folder, each does what its button does, through the same code, with no window
// and no display. No question is asked: a restore, and a backup over an existing file, need --yes
// and without it stop with the question's text. Progress goes to `out`, errors to `err` with the
// system's texts; the result is the exit status (0 done, 1 failed or refused, 2 bad usage).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ktv::librarian {

// args: the arguments after the program's name (not empty: with none the program opens its
// window). startFolder: the venue folder.
int run_command_line(const std::vector<std::string>& args, const std::string& startFolder,
                     std::ostream& out, std::ostream& err);

// The usage text that --help prints.
std::string command_line_usage();

}  // namespace ktv::librarian
