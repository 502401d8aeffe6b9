#pragma once
// Digests, encodings and random bytes over OpenSSL. Tokens, salts and record
// identifiers take their randomness from RandomBytes (a CSPRNG).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

using TBytes = std::vector<uint8_t>;

std::string SHA1(std::string_view data);    // 20 raw bytes
std::string SHA256(std::string_view data);  // 32 raw bytes
std::string SHA1Hex(std::string_view data, bool upper = true);
std::string SHA256Hex(std::string_view data, bool upper = false);

// Streaming digest for data that arrives in pieces (files, streams).
class TDigest {
 public:
  enum class TAlgorithm { SHA1, SHA256 };
  explicit TDigest(TAlgorithm alg);
  ~TDigest();
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;
  void Update(const void* data, size_t size);
  std::string Final();  // raw digest bytes; the object is reset afterwards

 private:
  void* ctx_;
  TAlgorithm alg_;
};

std::string Base64Encode(std::string_view data);
// Decodes standard base64; white space is skipped. Throws EConvertError on other invalid input.
std::string Base64Decode(std::string_view text);

std::string HexEncode(std::string_view data, bool upper = true);
// Throws EConvertError on odd length or a non-hex character.
std::string HexDecode(std::string_view hex);

// Cryptographically strong random bytes; throws ECryptoException when the generator fails.
std::string RandomBytes(size_t count);
std::string RandomHex(size_t byteCount, bool upper = true);  // 2 * byteCount hex digits
// count characters drawn uniformly from the 62 letters and digits.
std::string RandomAlnum(size_t count);
// A uniformly drawn integer in [0, bound).
uint64_t RandomBelow(uint64_t bound);

}  // namespace vexo
