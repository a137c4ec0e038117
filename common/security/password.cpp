/*
 * Wraps libsodium's password-string functions, initialising the library once per process before
 * the first hash or check. A non-empty password is hashed by crypto_pwhash_str with the
 * interactive limits and verified by crypto_pwhash_str_verify. An empty password maps to an empty
 * stored string, and back.
 */
#include "common/security/password.h"

#include <sodium.h>

#include <mutex>
#include <stdexcept>

namespace ktv::security {

namespace {

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If this throws, std::call_once leaves the flag unset, so a later call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

}  // namespace

std::string hash_password(const std::string& plain) {
  if (plain.empty()) return {};
  initSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, plain.data(), plain.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing failed (out of memory)");
  return std::string(out);
}

bool check_password(const std::string& typed, const std::string& stored) {
  if (stored.empty()) return typed.empty();
  // A valid hash string is shorter than the buffer and starts with the algorithm's prefix.
  if (stored.size() >= crypto_pwhash_STRBYTES) return false;
  if (stored.rfind("$argon2", 0) != 0) return false;
  initSodium();
  char buf[crypto_pwhash_STRBYTES] = {};
  stored.copy(buf, stored.size());
  return crypto_pwhash_str_verify(buf, typed.data(), typed.size()) == 0;
}

}  // namespace ktv::security
