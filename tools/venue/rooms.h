// `venue rooms DIR`: the rooms of the server a venue folder uses, each with its name and how many
// songs wait in its queue, one aligned line per room under a header.
#pragma once

#include <string>
#include <vector>

namespace ktv::venue {

// How many terminal columns text takes (UTF-8; East Asian wide letters take two).
int displayWidth(const std::string& text);

// The rows as aligned columns: the first row a header; columns in `rightAligned` are padded on
// the left. Each line ends with '\n'.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& rightAligned);

}  // namespace ktv::venue

// Returns the exit status: 0 listed, 1 the folder uses no server or the server cannot be used.
int venue_rooms(const std::string& dir);
