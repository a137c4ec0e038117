// The venue settings: the ordered storage folders (save_path) and the settings row
// (close_pass_word), loaded and saved as a whole. Used by the settings dialog and by nothing
// else that writes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ktv::store {
class Connection;
}
namespace ktv::webconfig {
struct WebSettings;
}

namespace ktv::libops {

struct VenueSettings {
  std::vector<std::string> folders;  // storage folders in storage-number order
  std::string greeting;              // open_face_wellcome
  std::string telephone;             // open_face_telephone
  std::string address;               // open_face_add
  bool play_option = false;          // random play
  std::string vcd_path;
  bool loudness_leveling = true;     // the stage evens out songs' loudness (its own table)
};

// What a save does with the shutdown password.
enum class PasswordChange {
  Keep,   // the stored password stays as it is
  Clear,  // no password any more
  Set,    // the new password, stored as its salted hash
};

// The stored settings (an empty settings table reads as empty texts and no random play).
VenueSettings loadSettings(const std::shared_ptr<store::Connection>& manager);

// A storage folder as it is stored: with one trailing "/".
std::string storedFolder(const std::string& folder);

// Writes the whole storage list (in order, each folder stored with its trailing "/"), the
// settings row (created when the table has none), the loudness switch and, when given, the phone
// request setting, in one transaction: a failure leaves all of them as they were, and no other
// program ever reads a half-written list.
void saveSettings(const std::shared_ptr<store::Connection>& manager, const VenueSettings& settings,
                  PasswordChange password, const std::string& newPassword = {},
                  const webconfig::WebSettings* web = nullptr);

}  // namespace ktv::libops
