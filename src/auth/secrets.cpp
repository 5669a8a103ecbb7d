/*
 * Hashes and checks passwords, makes random tokens' hex text and digests, and compares secrets,
 * all through libsodium. Passwords get a slow salted hash that only VerifyPassword can check,
 * while a token's digest is the same each time and can be looked up.
 */
#include "auth/secrets.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "funcs/text.h"

namespace torvane {

namespace {

void InitSodium() {
  // sodium_init gives 1 when already initialised and -1 on failure, hence >= 0. The static runs it
  // once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no source of randomness: nothing here could be trusted
}

}  // namespace

// The result carries its own salt and cost settings, so verifying needs nothing else. An empty
// result means hashing failed, for example for lack of memory, and must not be stored.
std::string HashPassword(std::string_view password) {
  InitSodium();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return "";
  }
  return out.data();
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  InitSodium();
  if (hash.rfind("$argon2id$", 0) != 0 || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string PasswordProblem(std::string_view name, std::string_view password) {
  size_t chars = 0;
  // A malformed byte counts as one character, so the loop always advances.
  for (size_t i = 0; i < password.size(); i += std::max<size_t>(1, Utf8SequenceLength(password, i))) {
    ++chars;
  }
  if (chars < 8) return "密码至少8个字符";
  const std::string lower = ToLowerAscii(password);
  if (lower == ToLowerAscii(name)) return "密码不能与用户名相同";
  // Entries must be lower case, as they are compared with the lowered password.
  static const char* const kCommon[] = {
      "12345678", "123456789", "1234567890", "87654321", "11111111", "88888888", "66666666",
      "00000000", "password", "password1", "passw0rd", "admin123", "admin888", "administrator",
      "qwertyui", "qwerty123", "1qaz2wsx", "abc12345", "abcd1234", "a1234567", "iloveyou",
      "woaini1314", "5201314520", "123qweasd", "qweasdzxc", "11223344", "12341234", "asdfghjk",
      "zxcvbnm1", "operator", "engineer", "torvane1", "boiler123", "guolu123",
  };
  for (const char* c : kCommon) {
    if (lower == c) return "密码过于常见，请换一个";
  }
  return "";
}

std::string RandomHex(size_t bytes) {
  InitSodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

std::string TokenDigest(std::string_view token) {
  InitSodium();
  std::array<uint8_t, 32> d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return ToHex(d);
}

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  InitSodium();
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace torvane
