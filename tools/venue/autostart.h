// `venue autostart DIR on|off`: the room's screen at login. A systemd user unit starts the stage in
// the room folder when the graphical session starts and starts it again 2 s after it ends with an
// error; `off` removes it. The unit lives in $XDG_CONFIG_HOME/systemd/user (~/.config/systemd/user
// when unset), named after the folder.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ktv::venue {

// The user's service manager, behind an interface so tests use a stand-in.
class UserServices {
 public:
  virtual ~UserServices() = default;
  // Runs `systemctl --user ARGS...`; "" when it succeeded, else why not (its own words).
  virtual std::string systemctl(const std::vector<std::string>& args) = 0;
};

// The real one: runs systemctl.
class SystemctlUserServices : public UserServices {
 public:
  std::string systemctl(const std::vector<std::string>& args) override;
};

// One argument of an ExecStart= line: in double quotes, '\' and '"' escaped, '%' and '$' doubled
// (systemd's specifiers and variables).
std::string systemdQuote(const std::string& arg);

// The unit's name for a room folder: ktv-stage-<folder's name in plain letters>-<8 hex digits of
// the folder's absolute path>.service, the same for the same folder.
std::string autostartUnitName(const std::string& dir);
// Where the unit file of a folder goes. Error (std::runtime_error) when neither XDG_CONFIG_HOME
// nor HOME says where the user's configuration is.
std::string autostartUnitPath(const std::string& dir);
// The unit file's text for the absolute folder and stage program. std::runtime_error for a path a
// unit file cannot hold (line breaks and other control characters, a folder ending in a blank or
// a backslash).
std::string autostartUnitText(const std::string& folder, const std::string& stageProgram);

// Installs (on) or removes (off) the unit of room folder `dir`, then reloads the user's service
// manager and enables or disables the unit. `stageProgram`: the absolute path of the stage.
// What was done goes to `out`, faults to `err`. Returns the exit status: 0 done, 1 refused or the
// service manager failed (the unit file is written or removed all the same, and `err` says what
// to run).
int autostart(const std::string& dir, bool on, const std::string& stageProgram,
              UserServices& services, std::ostream& out, std::ostream& err);

// The stage program beside this program (the installed or built one), else the first on PATH;
// "" when there is none.
std::string findStageProgram();

}  // namespace ktv::venue

// args: what follows "autostart" (DIR on|off). Exit status as autostart(); 64 for bad arguments.
int venue_autostart(const std::vector<std::string>& args);
