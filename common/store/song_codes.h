// Song codes: the whole numbers a guest types on the keypad to request a song.
//
// A code is 1 to 999,999 (the keypad takes six digits); 90001-90020 are the Video CD tracks and
// are never issued to a song. Every code the librarian issues is taken inside the write
// transaction that writes it, from the largest code the library holds at that moment, so two
// programs writing at once never hand out the same code. A unique index on song_n guards the
// library once it repeats no code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ktv::store {

class Connection;
class Dataset;

inline constexpr std::int64_t kFirstSongCode = 1;
inline constexpr std::int64_t kLastSongCode = 999999;
inline constexpr std::int64_t kFirstVcdCode = 90001;
inline constexpr std::int64_t kLastVcdCode = 90020;

// 1..999,999.
bool isSongCode(std::int64_t code);
// 90001..90020: the keypad plays the Video CD's tracks for these.
bool isVcdCode(std::int64_t code);
// A code the system may give a song: a song code outside the Video CD's.
inline bool isIssuableCode(std::int64_t code) { return isSongCode(code) && !isVcdCode(code); }

// The code the system issues after `code`: code + 1, past the Video CD's codes. Error (naming
// the limit) when it would be past 999,999.
std::int64_t codeAfter(std::int64_t code);

// A whole number in text (blanks around it allowed, a leading '+' too); nullopt otherwise.
std::optional<std::int64_t> parseWholeNumber(const std::string& text);

// On a server library: takes the lock every code-issuing transaction takes first, held until the
// transaction in force ends, so two programs issuing codes take turns instead of failing on the
// unique constraint. Nothing on a file (its write transaction holds the file already).
void lockSongCodes(Connection& library);

// The largest code the library holds (0 when it holds none or only codes below 1).
std::int64_t largestSongCode(Connection& library);

// The codes the library holds, as a merge counts them taken: the lowest and the highest whole-
// number code (0 and 0 when there is none), the lowest being 0 when some song has no code.
struct SongCodeRange {
  std::int64_t lo = 0, hi = 0;
  bool operator==(const SongCodeRange&) const = default;
};
SongCodeRange songCodeRange(Connection& library);

// The next code for a new song: the one after the largest code the library holds now (0 when it
// holds none). Call it inside the write transaction that writes the song (it takes
// lockSongCodes first).
std::int64_t nextSongCode(Connection& library);

struct RepeatedCode {
  std::int64_t code = 0;
  int songs = 0;  // how many songs hold it
  bool operator==(const RepeatedCode&) const = default;
};

// Codes held by more than one song, ascending.
std::vector<RepeatedCode> repeatedCodes(Connection& library);

// The one message that lists a library's repeated codes (the first 20, then how many more).
std::string repeatedCodesMessage(const std::vector<RepeatedCode>& repeated);

// Whether the unique index on song_n is in place.
bool songCodesGuarded(Connection& library);

// Puts the unique index on song_n in place when the library repeats no code (in the write
// transaction in force, or in one of its own). Returns the repeated codes that keep it from
// being made: empty when the library is guarded.
std::vector<RepeatedCode> guardSongCodes(Connection& library);

// For the commands that add songs (editor, import, merge): guards the library and throws Error
// with repeatedCodesMessage while it repeats codes.
void requireUniqueCodes(Connection& library);

// Number of songs that hold `code`.
int songsWithCode(Connection& library, std::int64_t code);

// The check the librarian's song query makes before a record is saved: a new record's code, or a
// code that was typed, must be a song code outside the Video CD's that no other song holds.
// Throws Error naming the record and the value.
void checkSongRecord(const Dataset& songs);

// Renumbering `count` rows of the song query from snapshot row `fromRow` on, the first getting
// `first` and each next one the code after the one before: all of it or nothing, in the write
// transaction in force. Refused before anything is written when a code would repeat a code
// another song keeps (naming it), or run past 999,999. A result that is unique is written even
// when it passes through codes the renumbered rows hold now. Leaves the last written row current.
void renumberSongs(Dataset& songs, int fromRow, int count, std::int64_t first,
                   const std::function<void(int)>& progress = {});

}  // namespace ktv::store
