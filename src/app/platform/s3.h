#pragma once
// Reading objects from the service's cloud buckets: S3 GetObject over HTTP(S), signed with AWS
// Signature V4, path-style (the bucket names contain dots, which virtual-host names would turn
// into sub-domains that no certificate covers).
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/platform/http.h"

struct TStorageAccount {
  std::string Endpoint;  // "https://host[:port]" (no path)
  std::string Region = "us-east-1";
  std::string AccessKeyId;
  std::string SecretKey;
};

// ---- hashing (no external crypto library needed for these two) ----
std::array<uint8_t, 32> Sha256(std::string_view data);
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);
std::string HexLower(const uint8_t* data, size_t n);
std::string Sha256Hex(std::string_view data);

// The URI encoding of a key: every byte but letters, digits, "-", ".", "_", "~" becomes %XX;
// "/" is kept when keepSlash.
std::string UriEncode(std::string_view text, bool keepSlash);

// Signature V4 of one request. headers: lower-case names with their values (all are signed);
// amzDate: "YYYYMMDDTHHMMSSZ". Returns the value of the Authorization header.
std::string SigV4Authorization(std::string_view method, std::string_view canonicalUri, std::string_view canonicalQuery,
                               const std::map<std::string, std::string>& headers, std::string_view payloadHash,
                               const TStorageAccount& account, std::string_view service, std::string_view amzDate);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string AmzDateNow();

// GetObject(bucket, key): Ok() when the object came back (status 2xx); a missing object gives
// its 404, a bad signature 403.
THttpResult S3GetObject(const TStorageAccount& account, const std::string& bucket, const std::string& key,
                        const THttpOptions& options = {});
