// The shutdown password is kept as a salted one-way hash (argon2id), never as text.
#pragma once

#include <string>

namespace ktv::security {

// The stored form of a password: "" for the empty password (meaning "no password"), otherwise a
// self-describing argon2id hash string. Throws std::runtime_error if hashing fails (out of memory).
std::string hash_password(const std::string& plain);

// Whether a typed password matches the stored form. A stored "" matches only an empty typed text;
// otherwise the comparison is exact (letter case and blanks count). A stored value that is not a
// valid hash never matches.
bool check_password(const std::string& typed, const std::string& stored);

}  // namespace ktv::security
