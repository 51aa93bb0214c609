/*
 * Turns Base64 text into plaintext in one pass: the key's length picks the AES variant, the text
 * is decoded into a byte vector, and OpenSSL decrypts that into a second buffer. The caller's
 * string is assigned only after the final padding check, so a failure leaves it untouched. No
 * state outlives a call, and the OpenSSL contexts are freed on each return path by their deleters.
 */
#include "messaging/mqtt_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct cipher_ctx_deleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct decode_ctx_deleter {
  void operator()(EVP_ENCODE_CTX* c) const { EVP_ENCODE_CTX_free(c); }
};

bool base64_decode(const char* text, std::size_t len, std::vector<unsigned char>& out) {
  // The upper bound keeps the later casts of the length to int from overflowing.
  if (len == 0 || len > static_cast<std::size_t>(INT_MAX / 2)) return false;
  std::unique_ptr<EVP_ENCODE_CTX, decode_ctx_deleter> ctx(EVP_ENCODE_CTX_new());
  if (!ctx) return false;
  // Room for three bytes per four characters plus slack: 24 characters reserve 22 bytes, and if
  // they end in "==" they decode to 16, to which the vector is then cut.
  out.assign(len * 3 / 4 + 4, 0);
  EVP_DecodeInit(ctx.get());
  int n = 0;
  // Zero is no error here: it reports that the end of the data was reached, so only negative
  // results fail.
  if (EVP_DecodeUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text),
                       static_cast<int>(len)) < 0) {
    return false;
  }
  int tail = 0;
  if (EVP_DecodeFinal(ctx.get(), out.data() + n, &tail) < 0) return false;
  n += tail;
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

int mqtt_aes_decrypt_body(const char* base64_text, const char* key, std::string& out) {
  if (base64_text == nullptr || key == nullptr) return -1;
  const std::size_t key_len = std::strlen(key);
  // An empty key is no secret at all: anyone could forge the switch with it.
  if (key_len == 0) return -1;

  // 16, 24 and 32 characters are the key itself; any other length its digest.
  const EVP_CIPHER* cipher = EVP_aes_256_ecb();
  unsigned char key_bytes[EVP_MAX_KEY_LENGTH] = {};
  if (key_len == 16 || key_len == 24 || key_len == 32) {
    if (key_len == 16) cipher = EVP_aes_128_ecb();
    if (key_len == 24) cipher = EVP_aes_192_ecb();
    std::copy_n(key, key_len, key_bytes);
  } else {
    unsigned int digest_len = 0;
    if (EVP_Digest(key, key_len, key_bytes, &digest_len, EVP_sha256(), nullptr) != 1) return -1;
  }

  std::vector<unsigned char> cipher_text;
  if (!base64_decode(base64_text, std::strlen(base64_text), cipher_text)) return -1;

  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  std::vector<unsigned char> plain(cipher_text.size() + EVP_MAX_BLOCK_LENGTH);
  int n = 0;
  int tail = 0;
  // The last block is held back until the final call, which checks its padding: 16 encrypted bytes
  // holding 5 of text give n = 0 and tail = 5.
  const bool ok = EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_bytes, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher_text.data(),
                                    static_cast<int>(cipher_text.size())) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1;
  // Comes before the result check so that a failed decryption wipes the key copy too.
  OPENSSL_cleanse(key_bytes, sizeof key_bytes);
  if (!ok) return -1;
  out.assign(reinterpret_cast<const char*>(plain.data()),
             static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return 0;
}
