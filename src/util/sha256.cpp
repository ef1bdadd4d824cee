/*
 * Wraps an OpenSSL EVP digest context as a writer: write feeds bytes in, and hex finalizes once
 * and returns lowercase hex. broken_ is set by a failed setup, update or final, and after hex, so
 * any later write or hex fails rather than continuing a finished or faulty digest.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

namespace vesk {

Sha256Writer::Sha256Writer() : md_(EVP_MD_CTX_new()) {
    broken_ = md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1;
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(md_); }

Status Sha256Writer::write(std::span<const uint8_t> buf) {
    if (broken_ || EVP_DigestUpdate(md_, buf.data(), buf.size()) != 1) {
        broken_ = true;
        return failf("computing SHA-256 failed");
    }
    return {};
}

Expected<std::string> Sha256Writer::hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (broken_ || EVP_DigestFinal_ex(md_, out, &len) != 1) {
        broken_ = true;
        return failf("computing SHA-256 failed");
    }
    broken_ = true; // a digest ends once
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s.push_back(digits[out[i] >> 4]);
        s.push_back(digits[out[i] & 15]);
    }
    return s;
}

} // namespace vesk
