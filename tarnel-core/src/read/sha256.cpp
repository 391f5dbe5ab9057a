// SHA-256 over OpenSSL's EVP interface.

#include "read/sha256.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdlib>

namespace tarnel {
namespace {

// The digest cannot fail for any input; an OpenSSL that cannot hash is as fatal as running out
// of memory, and a failure value here would wrongly blame git's output.
[[noreturn]] void digest_unavailable() noexcept { std::abort(); }

const EVP_MD* sha256_method() noexcept {
  // Fetched once: an implicit fetch on every digest costs a provider lookup per read.
  // No exit-time clean-up of OpenSSL's state: a worker thread may still be hashing while
  // the process exits. No configuration either: an openssl.cnf or an OPENSSL_CONF of the
  // host process naming a provider that fails to load would make every digest fail, and
  // SHA-256 needs nothing from it.
  static const EVP_MD* const METHOD = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }();
  return METHOD;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  const EVP_MD* const method = sha256_method();
  if (method == nullptr || !context_ || EVP_DigestInit_ex2(context_.get(), method, nullptr) != 1) {
    digest_unavailable();
  }
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    digest_unavailable();
  }
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &digest_length) != 1 || digest_length != 32) {
    digest_unavailable();
  }
  constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
  std::string text(64, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = HEX_DIGITS[digest[i] >> 4U];
    text[2 * i + 1] = HEX_DIGITS[digest[i] & 0x0FU];
  }
  return text;
}

}  // namespace tarnel
