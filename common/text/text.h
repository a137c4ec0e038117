// Text helpers shared by every program: GBK conversion, title initials, word count and the
// file-name and path helpers used to derive a song record from a media file's path.
//
// Strings in memory and in the databases are UTF-8. GBK byte strings (std::string holding GBK
// bytes) appear where bytes are counted (initials, word count) and in the song list files.
#pragma once

#include <cstdint>
#include <string>

namespace ktv::text {

// UTF-8 -> GBK. A character GBK cannot hold becomes one '?' byte (documented in
// docs/ARCHITECTURE.md); conversion never fails and never drops the rest of the text.
std::string toGbk(const std::string& utf8);
// GBK -> UTF-8. An invalid byte sequence becomes U+FFFD for each bad byte.
std::string fromGbk(const std::string& gbk);
// Number of bytes the UTF-8 text takes in GBK.
int gbkLength(const std::string& utf8);

// The initial of one GBK byte pair: 'A'..'Z' or the byte 0.
char gbk_initial(unsigned char first, unsigned char second);
// Initials of a GBK byte title: one byte per two-byte step (may contain 0 bytes).
std::string get_initials(const std::string& gbkTitle);
// The form stored in song_lib.first_line for a UTF-8 title: get_initials of its GBK bytes with
// every 0 byte written as kNoInitial.
constexpr char kNoInitial = '?';
std::string first_line_of(const std::string& utf8Title);

// Word count of a title: GBK byte length / 2, halves rounded to even.
int num_word(const std::string& utf8Title);
// Rounds x/2 to the nearest whole number, halves to even (1.5 -> 2, 2.5 -> 2).
int half_to_even(int twice);

// Path helpers on POSIX paths ("/" separates).
std::string withSlash(std::string folder);               // folder with one trailing "/" ("" -> "/")
int count_files(const std::string& folder);              // files directly in folder; 0 if unreadable
std::string file_title(const std::string& path);         // file name without folders and extension
int count_backslashes(const std::string& path);          // number of "/" separators
std::string path_folder(const std::string& path, int level);  // folder name at level 1 or 2, or ""
// The mount point of the file system that holds path ("/" at least), with a trailing "/".
std::string drive_root(const std::string& path);

// What a song record takes from a media file's full path: d_path relative to the mount point
// that holds the file, the singer (the folder holding the file) and the category (the folder
// above it). A file directly at a mount point has an empty singer and category; one folder
// below it has an empty category. The file picker and the folder import share this rule.
struct SongPathParts {
  std::string d_path;
  std::string singer;
  std::string category;
};
SongPathParts song_path_parts(const std::string& fullPath);
// The same, given the mount point that holds the file (drive_root of it, with its trailing "/"):
// a walk over many files of one file system looks the mount point up once per folder.
SongPathParts song_path_parts(const std::string& fullPath, const std::string& driveRoot);

// ---- Characters that break a line of a song list file -----------------------------------------
// CR, LF, TAB and NUL: a value holding one would split or shift its line in a list file.
bool is_line_breaker(char c);
bool has_line_breakers(const std::string& s);
// Each of them written as one space ("a\tb" -> "a b"), for the song list files.
std::string line_breakers_as_spaces(std::string s);
// Each of them dropped ("a\nb" -> "ab"), for names taken from file names.
std::string without_line_breakers(std::string s);

// ---- The system's text order -------------------------------------------------------------------
// One order for every sorted list (dataset sorts, the stage's sorted lists, the song menu files):
// GBK bytes with ASCII letters compared without case, so Chinese text sorts by the pinyin of its
// first character and "Jay" sits beside "JAY". Texts equal but for letter case keep a fixed,
// exact order between them (their GBK bytes decide).
//
// text_order_key gives a byte string whose plain byte comparison is that order: build keys once
// and compare them many times. text_less compares two UTF-8 texts directly.
std::string text_order_key(const std::string& utf8);
bool text_less(const std::string& a, const std::string& b);

}  // namespace ktv::text
