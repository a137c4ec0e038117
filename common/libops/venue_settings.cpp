// Loading and saving the venue settings.
#include "common/libops/venue_settings.h"

#include "common/security/password.h"
#include "common/store/loudness_table.h"
#include "common/store/store.h"
#include "common/text/text.h"
#include "common/webconfig/web_settings.h"

namespace ktv::libops {

// Reads the storage folders in query order, then the first settings row if there is one (an empty
// table leaves the struct's defaults), and last the loudness leveling through its own reader.
VenueSettings loadSettings(const std::shared_ptr<store::Connection>& manager) {
  VenueSettings s;
  store::Dataset storage(manager);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  // The count is taken once and next() follows each read, so every folder row is read once, in
  // order.
  for (int i = 0, n = storage.recordCount(); i < n; ++i) {
    s.folders.push_back(storage.asString("d_path"));
    storage.next();
  }
  store::Dataset row(manager);
  row.setQuery(store::queries::settings());
  row.open();
  if (!row.isEmpty()) {
    s.greeting = row.asString("open_face_wellcome");
    s.telephone = row.asString("open_face_telephone");
    s.address = row.asString("open_face_add");
    s.play_option = row.asBool("play_option");
    s.vcd_path = row.asString("vcd_path");
  }
  s.loudness_leveling = store::readLoudnessLeveling(*manager);
  return s;
}

// The form saveSettings writes for each folder.
std::string storedFolder(const std::string& folder) { return text::withSlash(folder); }

void saveSettings(const std::shared_ptr<store::Connection>& manager, const VenueSettings& settings,
                  PasswordChange password, const std::string& newPassword,
                  const webconfig::WebSettings* web) {
  // The hash first: hashing takes a moment, and the transaction need not wait for it.
  std::string hash;
  // Only Set produces a hash; any other choice leaves it empty and unwritten.
  if (password == PasswordChange::Set) hash = security::hash_password(newPassword);

  // Commit is the last step, so nothing is committed unless every write before it succeeds.
  store::Transaction tx(*manager);
  store::Dataset storage(manager);
  storage.setQuery(store::queries::storageFolders());
  storage.open();
  // Deletes from the first row until none is left, so the stored list is replaced wholesale rather
  // than matched row by row.
  while (!storage.isEmpty()) {
    storage.first();
    storage.remove();
  }
  for (const std::string& folder : settings.folders) {
    storage.append();
    storage.setString("d_path", storedFolder(folder));
    storage.post();
  }

  store::Dataset row(manager);
  row.setQuery(store::queries::settings());
  row.open();
  row.first();
  row.edit();  // on an empty table: a new row
  row.setString("open_face_wellcome", settings.greeting);
  row.setString("open_face_telephone", settings.telephone);
  row.setString("open_face_add", settings.address);
  row.setBool("play_option", settings.play_option);
  row.setString("vcd_path", settings.vcd_path);
  // Clear blanks the stored hash; a choice other than Clear or Set leaves closewindows as it was.
  if (password == PasswordChange::Clear) row.setString("closewindows", "");
  if (password == PasswordChange::Set) row.setString("closewindows", hash);
  row.post();
  store::writeLoudnessLeveling(*manager, settings.loudness_leveling);
  // Web settings are written only when given, inside the same transaction.
  if (web) webconfig::storeWebSettings(*manager, *web);
  tx.commit();
}

}  // namespace ktv::libops
