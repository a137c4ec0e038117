// netconfig: the venue settings dialog as a program of its own, captioned "网络设定".
#pragma once

#include <memory>

#include "librarian/dialogs/tsave_all.h"
#include "tools/netconfig/dm.h"

namespace ktv::dialogs {
class Dialogs;
}

namespace ktv::netconfig {

inline constexpr const char* kCaption = "网络设定";

// The settings dialog on the data module's venue database, captioned "网络设定" and centred on
// the desktop; the program ends when it closes ("取消" or the close box), while "确定" saves and
// leaves it open.
std::unique_ptr<librarian::Tsave_all> makeMainWindow(Tdm& dm, dialogs::Dialogs& dialogs);

}  // namespace ktv::netconfig
