// What the librarian says, in its window and on its command line, where the login may only read
// the library (a room's own role on a server).
#pragma once

namespace ktv::librarian {

inline constexpr const char* kReadOnlyLibrary = "只读：本房间的账号不能修改曲库";

}  // namespace ktv::librarian
