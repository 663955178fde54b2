/*
 * Fetches an object from S3-style storage with a signed GET request. S3GetObject builds the host,
 * the encoded path and the headers, has SigV4Authorization sign them, and passes the request to
 * HttpGet. The signature rests on the SHA-256 and HMAC functions here, which work in memory and
 * keep no state between calls. What is signed must equal what is sent, byte for byte, so the path,
 * host, payload hash and time are each worked out once and used for both.
 */
#include "app/platform/s3.h"

#include <cstring>
#include <ctime>

namespace {

// Block adds entry i in round i, so the order matters as much as the values.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, as a shift by 32 is undefined for a 32-bit value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes exactly 64 bytes from p into the state h. The first 16 words are read high byte first
// whatever the machine's byte order, and the other 48 derive from them. The sums rely on unsigned
// arithmetic wrapping at 32 bits.
void Block(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The old state is added to the result of the rounds, so each block depends on all blocks before
  // it.
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
}

}  // namespace

// Hashes the whole blocks in place, then a padded copy of the remainder. For "abc" the tail holds
// the three bytes, 0x80, zeros and the bit length 24 in its last byte.
std::array<uint8_t, 32> Sha256(std::string_view data) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 64 <= n; i += 64) Block(h, p + i);
  uint8_t tail[128] = {};
  size_t rest = n - i;
  // An empty view may have a null pointer, which memcpy must not be given.
  if (rest) std::memcpy(tail, p + i, rest);
  tail[rest] = 0x80;
  // The remainder needs room for the 0x80 byte and the 8 length bytes: 55 bytes just fill one
  // block (55 + 9 = 64), while 56 need two.
  size_t len = rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t bits = uint64_t(n) * 8;
  for (int k = 0; k < 8; ++k) tail[len - 1 - k] = uint8_t(bits >> (8 * k));
  for (size_t off = 0; off < len; off += 64) Block(h, tail + off);
  std::array<uint8_t, 32> out{};
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 4; ++b) out[size_t(4 * k + b)] = uint8_t(h[k] >> (24 - 8 * b));
  return out;
}

// A key over 64 bytes is replaced by its 32-byte hash, and a shorter one is filled up with zeros,
// so both pads are one block long. The data is hashed behind the inner pad, and that raw digest
// behind the outer one.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  std::string k(key);
  if (k.size() > 64) {
    auto d = Sha256(k);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(64, '\0');
  std::string inner(64, '\0'), outer(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = char(k[i] ^ 0x36);
    outer[i] = char(k[i] ^ 0x5c);
  }
  inner.append(data);
  auto ih = Sha256(inner);
  outer.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  return Sha256(outer);
}

std::string HexLower(const uint8_t* data, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[data[i] >> 4];
    s += d[data[i] & 15];
  }
  return s;
}

std::string Sha256Hex(std::string_view data) {
  auto h = Sha256(data);
  return HexLower(h.data(), h.size());
}

std::string UriEncode(std::string_view text, bool keepSlash) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up. "a b/c" gives "a%20b/c"
  // with keepSlash and "a%20b%2Fc" without.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keepSlash && c == '/')) {
      s += char(c);
    } else {
      s += '%';
      s += d[c >> 4];
      s += d[c & 15];
    }
  }
  return s;
}

std::string SigV4Authorization(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                               const std::map<std::string, std::string>& headers, std::string_view payloadHash,
                               const TStorageAccount& account, std::string_view service, std::string_view amzDate) {
  std::string canonicalHeaders, signedHeaders;
  for (const auto& [name, value] : headers) {  // std::map: sorted by name, as the signature needs
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }
  // Each header line already ends in a line break, so the extra one here makes the empty line that
  // the format requires before the list of signed names.
  std::string request = std::string(method) + "\n" + std::string(canonicalUri) + "\n" + std::string(canonicalQuery) +
                        "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + std::string(payloadHash);
  std::string date(amzDate.substr(0, 8));
  std::string scope = date + "/" + account.Region + "/" + std::string(service) + "/aws4_request";
  std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + Sha256Hex(request);
  // Passes the 32 raw bytes on with their length, as a digest may contain zero bytes; the key
  // chain takes raw digests, not hex.
  auto asText = [](const std::array<uint8_t, 32>& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.size()); };
  // Each step keys the next, which ties the signing key to one day, region and service. These must
  // be the same values as in scope.
  auto kDate = HmacSha256("AWS4" + account.SecretKey, date);
  auto kRegion = HmacSha256(asText(kDate), account.Region);
  auto kService = HmacSha256(asText(kRegion), service);
  auto kSigning = HmacSha256(asText(kService), "aws4_request");
  auto sig = HmacSha256(asText(kSigning), toSign);
  return "AWS4-HMAC-SHA256 Credential=" + account.AccessKeyId + "/" + scope + ",SignedHeaders=" + signedHeaders +
         ",Signature=" + HexLower(sig.data(), sig.size());
}

std::string AmzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text takes 16 characters and a closing NUL, so it fits.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

THttpResult S3GetObject(const TStorageAccount& account, const std::string& bucket, const std::string& key,
                        const THttpOptions& options) {
  // The host header carries the port when it is not the scheme's default; libcurl sends the
  // same text, as it comes from the URL.
  std::string endpoint = account.Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  size_t schemeEnd = endpoint.find("://");
  if (schemeEnd == std::string::npos || bucket.empty() || key.empty()) {
    THttpResult r;
    r.Error = "Invalid storage endpoint or object name";
    return r;
  }
  std::string host = endpoint.substr(schemeEnd + 3);
  std::string scheme = endpoint.substr(0, schemeEnd);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme == "http" && host.ends_with(":80")) || (scheme == "https" && host.ends_with(":443")))
    host.erase(host.rfind(':'));
  std::string uri = "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true);
  const std::string payload = Sha256Hex("");
  // The clock is read once: a second reading could differ from the signed time and spoil the
  // signature.
  const std::string date = AmzDateNow();
  std::map<std::string, std::string> headers = {{"host", host}, {"x-amz-content-sha256", payload}, {"x-amz-date", date}};
  THttpOptions o = options;
  // The signature covers this host and path, so it would not fit a redirect's target.
  o.FollowRedirects = false;
  o.Headers.push_back("Host: " + host);
  o.Headers.push_back("x-amz-content-sha256: " + payload);
  o.Headers.push_back("x-amz-date: " + date);
  o.Headers.push_back("Authorization: " + SigV4Authorization("GET", uri, "", headers, payload, account, "s3", date));
  return HttpGet(endpoint + uri, o);
}
