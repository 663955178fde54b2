#pragma once
// The hosted service this viewer belongs to: its domain, the gatekeeper's access token and the
// storage account that reads the product buckets.
//
// Real values are never committed: a release build passes them in when it is configured, e.g.
//   cmake -DBRIMOVA_SERVICE_DOMAIN=example.net -DBRIMOVA_GATEKEEPER_TOKEN=...
// and the storage account comes from the same kind of settings or, at run time, from the
// environment (BRIMOVA_STORAGE_ENDPOINT, BRIMOVA_STORAGE_REGION, BRIMOVA_STORAGE_KEY_ID,
// BRIMOVA_STORAGE_SECRET), so that a key can be replaced without a new build. The key should be a
// read-only key scoped to the product buckets: whatever ships with a desktop program can be
// read out of it.
// The defaults below are placeholders that point at a domain nobody can own (".test"), so a
// build without the real values never talks to a live service.
#include <cstdlib>
#include <string>
#include <vector>

#ifndef BRIMOVA_SERVICE_DOMAIN
#define BRIMOVA_SERVICE_DOMAIN "brimova.test"
#endif
#ifndef BRIMOVA_GATEKEEPER_TOKEN
#define BRIMOVA_GATEKEEPER_TOKEN "TestToken012"
#endif
#ifndef BRIMOVA_STORAGE_ENDPOINT
#define BRIMOVA_STORAGE_ENDPOINT "https://s3.amazonaws.com"
#endif
#ifndef BRIMOVA_STORAGE_REGION
#define BRIMOVA_STORAGE_REGION "us-east-1"
#endif
#ifndef BRIMOVA_STORAGE_KEY_ID
#define BRIMOVA_STORAGE_KEY_ID ""
#endif
#ifndef BRIMOVA_STORAGE_SECRET
#define BRIMOVA_STORAGE_SECRET ""
#endif

struct TServiceSettings {
  // The bare host name of the service's web site, without "www.".
  std::string Domain = BRIMOVA_SERVICE_DOMAIN;
  // Sent to the gatekeeper with every product request (12 letters and digits).
  std::string Token = BRIMOVA_GATEKEEPER_TOKEN;
  // The storage account of the product buckets (S3-compatible, path-style requests).
  std::string StorageEndpoint = BRIMOVA_STORAGE_ENDPOINT;
  std::string StorageRegion = BRIMOVA_STORAGE_REGION;
  std::string StorageKeyId = BRIMOVA_STORAGE_KEY_ID;
  std::string StorageSecret = BRIMOVA_STORAGE_SECRET;
  // "host:port:address:port" entries that send the service's or a site's connections to another
  // server (end-to-end tests point them at local servers); empty in the program.
  std::vector<std::string> ConnectTo{};

  // The build's values with the storage settings that the environment gives in their place.
  static TServiceSettings FromEnvironment() {
    TServiceSettings s;
    auto take = [](const char* name, std::string& field) {
      if (const char* v = std::getenv(name); v && *v) field = v;
    };
    take("BRIMOVA_STORAGE_ENDPOINT", s.StorageEndpoint);
    take("BRIMOVA_STORAGE_REGION", s.StorageRegion);
    take("BRIMOVA_STORAGE_KEY_ID", s.StorageKeyId);
    take("BRIMOVA_STORAGE_SECRET", s.StorageSecret);
    return s;
  }
};
