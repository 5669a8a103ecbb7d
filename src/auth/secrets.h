// Password hashes, random ids and token digests, all from libsodium.
//
// Passwords are kept only as Argon2id hashes in libsodium's string form
// ("$argon2id$v=19$m=65536,t=2,p=1$…"), with the interactive limits: about
// 64 MiB and a tenth of a second per hash on a site PC. Tokens and session ids
// are 256 random bits; a token is kept as its BLAKE2b-256 digest (a token is
// random, so a fast digest is as good as a slow hash, and it is checked on
// every request).
#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Argon2id hash of `password`; empty when it could not be made (no memory).
std::string HashPassword(std::string_view password);
// Whether `password` matches `hash` (false for a malformed hash).
bool VerifyPassword(const std::string& hash, std::string_view password);
// Why `password` may not be used for account `name`, or empty: at least 8
// characters, not the name itself, not one of the commonly guessed ones.
std::string PasswordProblem(std::string_view name, std::string_view password);
// `bytes` random bytes as lower-case hex.
std::string RandomHex(size_t bytes);
// The hex BLAKE2b-256 digest under which a token is kept.
std::string TokenDigest(std::string_view token);
// Whether two strings are equal, in time that does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace torvane
