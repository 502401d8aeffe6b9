/*
 * Computes digests, converts bytes to Base64 and hex text and back, and draws random values, with
 * OpenSSL supplying the hashes and the random bytes. Digests are raw byte strings, and the Hex
 * variants pass them through HexEncode. RandomHex, RandomAlnum and RandomBelow all draw from
 * RandomBytes, so a failing generator reaches their callers as ECryptoException.
 */
#include "base/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/Exceptions.h"

namespace vexo {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw ECryptoException("Digest failed");
  // The length is passed explicitly because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string SHA1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string SHA256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string SHA1Hex(std::string_view data, bool upper) { return HexEncode(SHA1(data), upper); }
std::string SHA256Hex(std::string_view data, bool upper) { return HexEncode(SHA256(data), upper); }

// ctx_ is an EVP_MD_CTX kept as void*, so each use casts it back. This object owns it, and the
// destructor frees it.
TDigest::TDigest(TAlgorithm alg) : ctx_(EVP_MD_CTX_new()), alg_(alg) {
  if (!ctx_) throw ECryptoException("Unable to create digest context");
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), alg == TAlgorithm::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr);
}

TDigest::~TDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void TDigest::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string TDigest::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(ctx, out, &len);
  // A finished context takes no more data; starting it again with the same algorithm lets the next
  // Update begin a new digest.
  EVP_DigestInit_ex(ctx, alg_ == TAlgorithm::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t prevents sign extension, which would turn byte 0xFF into 0xFFFFFFFF
  // and spoil the neighbouring bytes.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "foo" is 0x666F6F, which splits into 25, 38, 61 and
    // 47, or "Zm9v".
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Collects 6 bits per character in acc and emits a byte as soon as 8 are there. For "Zg==" the
// values 25 and 32 give 12 bits; the upper 8 are 0x66, "f", and the last 4 are dropped. Older bits
// shifted out of acc have already been emitted.
std::string Base64Decode(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else if (c == ' ' || c == '\r' || c == '\n' || c == '\t')
      continue;
    else
      throw EConvertError("Invalid base64 character");
    // After the first "=" only further "=" and white space may follow.
    if (pad) throw EConvertError("Invalid base64 padding");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2) throw EConvertError("Invalid base64 padding");
  return out;
}

std::string HexEncode(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    auto v = static_cast<uint8_t>(data[i]);
    out[2 * i] = digits[v >> 4];
    out[2 * i + 1] = digits[v & 15];
  }
  return out;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexDecode(std::string_view hex) {
  // An even length is also what keeps the index 2 * i + 1 below within the text.
  if (hex.size() % 2) throw EConvertError("Invalid hex text length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw EConvertError("Invalid hex character");
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A count of 0 gives an empty string without asking the generator. RAND_bytes takes an int, so
// count must fit in one.
std::string RandomBytes(size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw ECryptoException("Random generator failed");
  return out;
}

std::string RandomHex(size_t byteCount, bool upper) { return HexEncode(RandomBytes(byteCount), upper); }

std::string RandomAlnum(size_t count) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(count);
  // The bound 62 leaves out the array's terminating zero.
  for (size_t i = 0; i < count; ++i) out += kAlnum[RandomBelow(62)];
  return out;
}

uint64_t RandomBelow(uint64_t bound) {
  // Also keeps a bound of 0 away from the modulo.
  if (bound <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    std::string b = RandomBytes(8);
    uint64_t v = 0;
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    // limit is a multiple of bound, so each remainder is equally likely below it. With draws of 0
    // to 15 and bound 7, limit would be 14, and 14 and 15 would be drawn again; a plain modulo
    // would favour 0 and 1. limit lies above half the range, so few rounds are needed.
    if (v < limit) return v % bound;
  }
}

}  // namespace vexo
