// Decryption of the encrypted verification switch (message 2013).
#pragma once

#include <string>

// Base64-decodes `base64_text` and decrypts it with AES-ECB (PKCS#7
// padding). A 16-, 24- or 32-character key is used as it is (AES-128/192/
// 256); any other length selects AES-256 with the key's SHA-256 digest.
// 0 with the plaintext in `out`, -1 on any failure (null arguments, empty
// key, bad Base64, bad padding). Any thread.
int mqtt_aes_decrypt_body(const char* base64_text, const char* key, std::string& out);
