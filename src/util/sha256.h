#pragma once

#include <string>

#include "util/io.h"

struct evp_md_ctx_st;

namespace vesk {

// SHA-256 as a writer; every status of the digest calls is checked, and a
// failed update makes the digest fail rather than give a wrong sum.
class Sha256Writer : public Writer {
public:
    Sha256Writer();
    ~Sha256Writer() override;
    Sha256Writer(const Sha256Writer&) = delete;
    Sha256Writer& operator=(const Sha256Writer&) = delete;
    Status write(std::span<const uint8_t> buf) override;
    // 64 lowercase hexadecimal digits; ends the digest.
    Expected<std::string> hex();

private:
    evp_md_ctx_st* md_; // OpenSSL's, without its headers here
    bool broken_ = false;
};

} // namespace vesk
