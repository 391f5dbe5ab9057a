#pragma once

// SHA-256 over OpenSSL's EVP interface, fed piece by piece as git's output arrives.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tarnel {

class Sha256 {
 public:
  // Aborts when OpenSSL cannot hash at all (see sha256.cpp).
  Sha256();

  void update(std::string_view bytes);

  // 64 lower-case hex digits of everything given so far. Call once.
  std::string hex();

 private:
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace tarnel
